#pragma once
// The module's own handle, file name and full path inside the host process,
// and a hold on it.
#include <cstdint>
#include <string>

namespace selfname {

uint32_t GetModuleSelfHandle();
// The whole path, however long.
std::string GetModuleSelfPathName();
// Takes a reference on this module from its own address that is never given
// back, so it stays loaded until the process ends; a failure goes unnoticed.
void KeepModuleLoaded();
// The file name behind the last backslash (only the backslash separates).
std::string GetModuleSelfName();
// On every supported Windows (version 4 and later) the handle is the base.
uint32_t BaseToHandle(uint32_t AllocBase);
// The part of a path behind its last backslash; exposed for tests.
std::string NameFromPath(const std::string& path);

}  // namespace selfname
