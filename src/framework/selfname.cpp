/*
 * Finds the module that contains this code from the address of one of its own functions, and
 * derives its path and file name from that.
 */
#include "framework/selfname.h"

#include <windows.h>

#include "platform/paths.h"

namespace selfname {

uint32_t BaseToHandle(uint32_t AllocBase) { return AllocBase; }

uint32_t GetModuleSelfHandle() {
  MEMORY_BASIC_INFORMATION info{};
  uint32_t base = 0;
  // The allocation base of a mapped module is its load address; a failed query or uncommitted
  // memory leaves 0.
  if (VirtualQuery(reinterpret_cast<const void*>(&GetModuleSelfHandle), &info, sizeof info) != 0 &&
      info.State == MEM_COMMIT)
    base = reinterpret_cast<uint32_t>(info.AllocationBase);
  return BaseToHandle(base);
}

std::string GetModuleSelfPathName() {
  return platform::moduleFileName(reinterpret_cast<HMODULE>(GetModuleSelfHandle()));
}

void KeepModuleLoaded() {
  HMODULE held = nullptr;
  // The flag makes the second argument an address inside the module, not a name.
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&KeepModuleLoaded),
                     &held);
}

std::string NameFromPath(const std::string& path) { return platform::fileNameOf(path); }

std::string GetModuleSelfName() { return NameFromPath(GetModuleSelfPathName()); }

}  // namespace selfname
