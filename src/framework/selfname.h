#pragma once
// The module's own handle, file name and full path inside the host process.
#include <cstdint>
#include <string>

namespace selfname {

uint32_t GetModuleSelfHandle();
std::string GetModuleSelfPathName();
// The file name behind the last backslash (only the backslash separates).
std::string GetModuleSelfName();
// On every supported Windows (version 4 and later) the handle is the base.
uint32_t BaseToHandle(uint32_t AllocBase);
// The part of a path behind its last backslash; exposed for tests.
std::string NameFromPath(const std::string& path);

}  // namespace selfname
