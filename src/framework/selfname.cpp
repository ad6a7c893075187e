#include "framework/selfname.h"

#include <windows.h>

#include <algorithm>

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
  const HMODULE self = reinterpret_cast<HMODULE>(GetModuleSelfHandle());
  // A full answer leaves room in the buffer; one that fills it was cut.
  // No path is longer than 32767 characters, of up to two bytes each.
  constexpr std::size_t kLongestPath = 2 * 32768;
  std::string path(MAX_PATH, '\0');
  for (;;) {
    const DWORD n = GetModuleFileNameA(self, path.data(), static_cast<DWORD>(path.size()));
    if (n < path.size() || path.size() >= kLongestPath) {
      path.resize(std::min<std::size_t>(n, path.size()));
      return path;
    }
    path.resize(path.size() * 2);
  }
}

void KeepModuleLoaded() {
  HMODULE held = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&KeepModuleLoaded),
                     &held);
}

std::string NameFromPath(const std::string& path) {
  auto slash = path.rfind('\\');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string GetModuleSelfName() { return NameFromPath(GetModuleSelfPathName()); }

}  // namespace selfname
