#include "platform/unwindtables.h"

#include <windows.h>

extern "C" {
// libgcc's registration interface. Its `struct object` is six pointers in
// GCC 12; the storage below leaves room for more.
void __register_frame_info(const void* begin, void* object);
void* __deregister_frame_info(const void* begin);

struct dwarf_eh_bases {
  void* tbase;
  void* dbase;
  void* func;
};
const void* _Unwind_Find_FDE(void* pc, dwarf_eh_bases* bases);

extern IMAGE_DOS_HEADER __ImageBase;
}

namespace platform {
namespace {

// An empty object in the module's .eh_frame. The image section that holds it
// starts with the module's first unwind table; its name cannot be looked up,
// as a long section name lies in the COFF string table, which is not mapped.
__attribute__((used, section(".eh_frame"), aligned(4))) const char unwindTablesMarker[] = {};

struct FrameObject {
  void* words[16];
};
FrameObject frameObject;
const void* registeredTables = nullptr;

// The start of the image section that holds address.
const void* sectionHolding(const void* address) {
  auto* base = reinterpret_cast<const unsigned char*>(&__ImageBase);
  auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + __ImageBase.e_lfanew);
  const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
  auto* at = static_cast<const unsigned char*>(address);
  for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section) {
    const unsigned char* start = base + section->VirtualAddress;
    if (at >= start && at < start + section->Misc.VirtualSize) return start;
  }
  return nullptr;
}

bool ownUnwinderHasTables() {
  dwarf_eh_bases bases{};
  return _Unwind_Find_FDE(reinterpret_cast<void*>(&claimUnwindTables), &bases) != nullptr;
}

}  // namespace

bool claimUnwindTables() {
  if (registeredTables != nullptr || ownUnwinderHasTables()) return false;
  const void* tables = sectionHolding(unwindTablesMarker);
  if (tables == nullptr) return false;
  __register_frame_info(tables, &frameObject);
  registeredTables = tables;
  return true;
}

void releaseUnwindTables() {
  if (registeredTables == nullptr) return;
  __deregister_frame_info(registeredTables);
  registeredTables = nullptr;
}

void forgetUnwindTables() { registeredTables = nullptr; }

}  // namespace platform
