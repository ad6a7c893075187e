#include "support/consolehosts.h"

// clang-format off: need windows.h first
#include <tlhelp32.h>
// clang-format on

#include <stdexcept>

#include "platform/handle.h"

namespace testing_support {

namespace {
// When the process began, or 0 when it is gone.
ULONGLONG creationTime(DWORD id) {
  platform::UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id));
  FILETIME created, exited, kernel, user;
  if (!process || !GetProcessTimes(process.get(), &created, &exited, &kernel, &user)) return 0;
  return (static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}
}  // namespace

std::size_t endOrphanedConsoleHosts() {
  platform::UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) throw std::runtime_error("cannot take a process snapshot");
  PROCESSENTRY32 entry{};
  entry.dwSize = sizeof entry;
  std::size_t ended = 0;
  for (BOOL more = Process32First(snapshot.get(), &entry); more;
       more = Process32Next(snapshot.get(), &entry)) {
    if (lstrcmpiA(entry.szExeFile, "conhost.exe") != 0) continue;
    // A parent that began later is another process under a reused id.
    const ULONGLONG parentCreated = creationTime(entry.th32ParentProcessID);
    if (parentCreated != 0 && parentCreated <= creationTime(entry.th32ProcessID)) continue;
    platform::UniqueHandle host(OpenProcess(PROCESS_TERMINATE, FALSE, entry.th32ProcessID));
    if (host && TerminateProcess(host.get(), 0)) ++ended;
  }
  return ended;
}

}  // namespace testing_support
