#pragma once
// Writing a whole file from memory: created or replaced, held without
// sharing while it is written.
#include <windows.h>

#include <string>
#include <string_view>

#include "platform/handle.h"

namespace platform {

class TFileWriter {
 public:
  // Creates or replaces the file; throws EOSError. A private file admits
  // only the current user, SYSTEM and Administrators (see filesecurity.h).
  explicit TFileWriter(std::string path, bool privateToUser = false);
  TFileWriter(const TFileWriter&) = delete;
  TFileWriter& operator=(const TFileWriter&) = delete;

  // Buffered; throws EOSError.
  void write(std::string_view bytes);
  // Writes what is buffered; throws EOSError. Call before the writer goes.
  void flush();

 private:
  void writeThrough(std::string_view bytes);

  std::string path_;
  UniqueHandle file_;
  std::string buffer_;
};

}  // namespace platform
