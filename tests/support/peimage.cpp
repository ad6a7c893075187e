/*
 * Walks the 32-bit PE structures of a module as the loader mapped it, where each table is found by
 * adding its relative address to the module's base. Strings are copied out, but import slots point
 * into the live image and hold only while the module stays loaded; writeImportSlot() changes such
 * a slot in place.
 */
#include "support/peimage.h"

namespace testing_support {

PeImage::PeImage(HMODULE module)
    : base_(reinterpret_cast<unsigned char*>(module)),
      nt_(at<const IMAGE_NT_HEADERS32>(reinterpret_cast<const IMAGE_DOS_HEADER*>(module)->e_lfanew)) {}

std::string PeImage::exportModuleName() const {
  auto* exp = at<const IMAGE_EXPORT_DIRECTORY>(directory(IMAGE_DIRECTORY_ENTRY_EXPORT).VirtualAddress);
  return at<const char>(exp->Name);
}

std::map<std::string, int> PeImage::exportOrdinals() const {
  auto* exp = at<const IMAGE_EXPORT_DIRECTORY>(directory(IMAGE_DIRECTORY_ENTRY_EXPORT).VirtualAddress);
  auto* names = at<const DWORD>(exp->AddressOfNames);
  auto* ordinals = at<const WORD>(exp->AddressOfNameOrdinals);
  std::map<std::string, int> table;
  // The two arrays run in parallel. The second holds indexes into the function table, and Base
  // makes them ordinals: index 4 with Base 1 is ordinal 5.
  for (DWORD i = 0; i < exp->NumberOfNames; ++i)
    table[at<const char>(names[i])] = ordinals[i] + static_cast<int>(exp->Base);
  return table;
}

DWORD PeImage::exportedFunctionCount() const {
  return at<const IMAGE_EXPORT_DIRECTORY>(directory(IMAGE_DIRECTORY_ENTRY_EXPORT).VirtualAddress)
      ->NumberOfFunctions;
}

std::vector<PeImage::Import> PeImage::imports() const {
  std::vector<Import> all;
  auto* d = at<const IMAGE_IMPORT_DESCRIPTOR>(directory(IMAGE_DIRECTORY_ENTRY_IMPORT).VirtualAddress);
  // A descriptor with a zero Name ends the list, and a zero slot ends each DLL's table.
  for (; d->Name; ++d) {
    auto* slots = at<IMAGE_THUNK_DATA32>(d->FirstThunk);
    // The names stand in the lookup table; the address table holds the
    // functions once the loader has bound them.
    auto* names = d->OriginalFirstThunk ? at<const IMAGE_THUNK_DATA32>(d->OriginalFirstThunk) : nullptr;
    for (std::size_t i = 0; slots[i].u1.Function; ++i) {
      std::string function;
      if (names && !IMAGE_SNAP_BY_ORDINAL32(names[i].u1.Ordinal))
        function =
            reinterpret_cast<const char*>(at<const IMAGE_IMPORT_BY_NAME>(names[i].u1.AddressOfData)->Name);
      all.push_back({at<const char>(d->Name), function, reinterpret_cast<void**>(&slots[i].u1.Function)});
    }
  }
  return all;
}

void writeImportSlot(void** slot, void* value) {
  DWORD old = 0;
  VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &old);
  *slot = value;
  // VirtualProtect fails without a place for the previous protection, so old is passed again.
  VirtualProtect(slot, sizeof *slot, old, &old);
}

}  // namespace testing_support
