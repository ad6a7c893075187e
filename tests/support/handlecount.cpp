#include "support/handlecount.h"

#include <intrin.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/handle.h"

namespace testing_support {

namespace {

constexpr LONG kStatusInfoLengthMismatch = static_cast<LONG>(0xC0000004);
constexpr LONG kStatusInvalidHandle = static_cast<LONG>(0xC0000008);

template <class Function>
Function ntdllFunction(const char* name) {
  auto fn = reinterpret_cast<Function>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), name)));
  if (fn == nullptr) throw std::runtime_error(std::string(name) + " is missing");
  return fn;
}

using QuerySystemInformation = LONG(WINAPI*)(SYSTEM_INFORMATION_CLASS, PVOID, ULONG, PULONG);
using QueryObject = LONG(WINAPI*)(HANDLE, OBJECT_INFORMATION_CLASS, PVOID, ULONG, PULONG);

// Wine reports the size of the process's handle table as its handle count.
ULONG handleTableSize() {
  static const auto query = ntdllFunction<QuerySystemInformation>("NtQuerySystemInformation");
  std::vector<char> buffer(1 << 16);
  for (;;) {
    ULONG needed = 0;
    LONG status = query(SystemProcessInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
    if (status == kStatusInfoLengthMismatch) {
      buffer.resize(std::max<std::size_t>(buffer.size() * 2, needed + 4096));
      continue;
    }
    if (status < 0) throw std::runtime_error("cannot read the process list");
    break;
  }
  const auto self = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(GetCurrentProcessId()));
  for (std::size_t at = 0;;) {
    const auto* process = reinterpret_cast<const SYSTEM_PROCESS_INFORMATION*>(buffer.data() + at);
    if (process->UniqueProcessId == self) return process->HandleCount;
    if (process->NextEntryOffset == 0) throw std::runtime_error("the process is not in its own list");
    at += process->NextEntryOffset;
  }
}

// Visits the type name of every open handle. Wine's handle values are
// 4 * (index + 1) into that table, so probing each value below its size
// finds them all. Not the system's handle list (NtQuerySystemInformation,
// class 16): Wine 8's server reads past the table of any process that holds
// no handle yet (one just started) and crashes, ending every program it
// serves.
template <class Visit>
void forEachHandle(Visit visit) {
  static const auto query = ntdllFunction<QueryObject>("NtQueryObject");
  const ULONG size = handleTableSize();
  alignas(PUBLIC_OBJECT_TYPE_INFORMATION) char buffer[1024];
  for (ULONG index = 0; index < size; ++index) {
    const auto handle = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(4 * (index + 1)));
    ULONG used = 0;
    LONG status = query(handle, ObjectTypeInformation, buffer, sizeof buffer, &used);
    if (status == kStatusInvalidHandle) continue;
    if (status < 0) throw std::runtime_error("cannot read a handle's type");
    const UNICODE_STRING& name = reinterpret_cast<const PUBLIC_OBJECT_TYPE_INFORMATION*>(buffer)->TypeName;
    visit(std::string(name.Buffer, name.Buffer + name.Length / sizeof(WCHAR)));
  }
}
}  // namespace

std::size_t processHandleCount() {
  std::size_t count = 0;
  forEachHandle([&](const std::string&) { ++count; });
  return count;
}

std::map<std::string, std::size_t> processHandleTypes() {
  std::map<std::string, std::size_t> types;
  forEachHandle([&](std::string type) { ++types[std::move(type)]; });
  return types;
}

std::size_t processThreadCount(DWORD processId) {
  platform::UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  if (!snapshot) throw std::runtime_error("cannot take a thread snapshot");
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  std::size_t count = 0;
  for (BOOL more = Thread32First(snapshot.get(), &entry); more; more = Thread32Next(snapshot.get(), &entry))
    if (entry.th32OwnerProcessID == processId) ++count;
  return count;
}

int moduleLoadCount(HMODULE module) {
  auto* peb = reinterpret_cast<const unsigned char*>(__readfsdword(0x30));
  auto* ldr = *reinterpret_cast<const unsigned char* const*>(peb + 0x0C);
  auto* head = reinterpret_cast<const LIST_ENTRY*>(ldr + 0x0C);  // the modules in load order
  // The list is a ring that ends at its head, which is no module itself. The load order links
  // stand first in an entry, so the link's address is also the entry's.
  for (const LIST_ENTRY* e = head->Flink; e != head; e = e->Flink) {
    auto* entry = reinterpret_cast<const unsigned char*>(e);
    if (*reinterpret_cast<void* const*>(entry + 0x18) == module)
      return *reinterpret_cast<const SHORT*>(entry + 0x38);
  }
  return 0;
}

LoaderLockState loaderLockState() {
  // The process block's LoaderLock, at 0xA0 in a 32-bit process.
  auto* peb = reinterpret_cast<const unsigned char*>(__readfsdword(0x30));
  auto* lock = *reinterpret_cast<const volatile RTL_CRITICAL_SECTION* const*>(peb + 0xA0);
  return {static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(lock->OwningThread)), lock->LockCount};
}

}  // namespace testing_support
