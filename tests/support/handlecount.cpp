#include "support/handlecount.h"

#include <intrin.h>
#include <tlhelp32.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <vector>

#include "platform/handle.h"

namespace testing_support {

namespace {

constexpr ULONG kSystemHandleInformation = 16;
constexpr LONG kStatusInfoLengthMismatch = static_cast<LONG>(0xC0000004);

struct HandleEntry {
  USHORT processId;
  USHORT creatorBackTraceIndex;
  UCHAR objectTypeIndex;
  UCHAR attributes;
  USHORT handleValue;
  PVOID object;
  ULONG grantedAccess;
};

struct HandleTable {
  ULONG count;
  HandleEntry entries[1];
};

using QuerySystemInformation = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);

QuerySystemInformation querySystemInformation() {
  static auto fn = reinterpret_cast<QuerySystemInformation>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation")));
  if (fn == nullptr) throw std::runtime_error("NtQuerySystemInformation is missing");
  return fn;
}

}  // namespace

namespace {
template <class Visit>
void forEachHandle(DWORD processId, Visit visit) {
  std::vector<char> buffer(1 << 16);
  for (;;) {
    ULONG needed = 0;
    LONG status = querySystemInformation()(kSystemHandleInformation, buffer.data(),
                                           static_cast<ULONG>(buffer.size()), &needed);
    if (status == kStatusInfoLengthMismatch) {
      buffer.resize(std::max<std::size_t>(buffer.size() * 2, needed + 4096));
      continue;
    }
    if (status < 0) throw std::runtime_error("cannot read the system's handle table");
    break;
  }
  const auto* table = reinterpret_cast<const HandleTable*>(buffer.data());
  // The table holds the process id in 16 bits only.
  const USHORT id = static_cast<USHORT>(processId);
  for (ULONG i = 0; i < table->count; ++i)
    if (table->entries[i].processId == id) visit(table->entries[i]);
}
}  // namespace

std::size_t processHandleCount(DWORD processId) {
  std::size_t count = 0;
  forEachHandle(processId, [&](const HandleEntry&) { ++count; });
  return count;
}

std::map<int, std::size_t> processHandleTypes(DWORD processId) {
  std::map<int, std::size_t> types;
  forEachHandle(processId, [&](const HandleEntry& e) { ++types[e.objectTypeIndex]; });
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
