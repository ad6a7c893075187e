#include "framework/selfname.h"

#include <windows.h>

namespace selfname {

uint32_t BaseToHandle(uint32_t AllocBase) { return AllocBase; }

uint32_t GetModuleSelfHandle() {
  MEMORY_BASIC_INFORMATION info{};
  uint32_t base = 0;
  if (VirtualQuery(reinterpret_cast<const void*>(&GetModuleSelfHandle), &info, sizeof info) != 0 &&
      info.State == MEM_COMMIT)
    base = reinterpret_cast<uint32_t>(info.AllocationBase);
  return BaseToHandle(base);
}

std::string GetModuleSelfPathName() {
  char buffer[255];
  DWORD n = GetModuleFileNameA(reinterpret_cast<HMODULE>(GetModuleSelfHandle()), buffer, sizeof buffer);
  if (n > sizeof buffer) n = sizeof buffer;
  return std::string(buffer, n);
}

std::string NameFromPath(const std::string& path) {
  auto slash = path.rfind('\\');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string GetModuleSelfName() { return NameFromPath(GetModuleSelfPathName()); }

}  // namespace selfname
