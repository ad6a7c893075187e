#pragma once
// Reads the headers, the export table and the import table of a module that
// is loaded in this process.
#include <windows.h>

#include <map>
#include <string>
#include <vector>

namespace testing_support {

class PeImage {
 public:
  explicit PeImage(HMODULE module);

  const IMAGE_NT_HEADERS32& headers() const { return *nt_; }

  // The module name the export table gives, and each exported name with
  // its ordinal.
  std::string exportModuleName() const;
  std::map<std::string, int> exportOrdinals() const;
  // How many functions the export table holds, named or not.
  DWORD exportedFunctionCount() const;

  // One slot of the import address table: the DLL as the image names it,
  // the function (empty when imported by ordinal) and the slot itself.
  struct Import {
    std::string dll;
    std::string function;
    void** slot;
  };
  std::vector<Import> imports() const;

 private:
  template <class T>
  T* at(DWORD rva) const {
    return reinterpret_cast<T*>(base_ + rva);
  }
  const IMAGE_DATA_DIRECTORY& directory(int entry) const { return nt_->OptionalHeader.DataDirectory[entry]; }

  unsigned char* base_;
  const IMAGE_NT_HEADERS32* nt_;
};

// Points an import slot at another function, whatever the page's protection.
void writeImportSlot(void** slot, void* value);

}  // namespace testing_support
