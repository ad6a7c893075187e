#include "platform/filewriter.h"

#include <algorithm>

#include "platform/filesecurity.h"
#include "platform/oserror.h"

namespace platform {

namespace {
constexpr std::size_t kBufferSize = 64 * 1024;
}

TFileWriter::TFileWriter(std::string path, bool privateToUser)
    : path_(std::move(path)),
      file_(CreateFileA(path_.c_str(), GENERIC_WRITE | (privateToUser ? WRITE_DAC : 0), 0, nullptr,
                        CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)) {
  if (!file_) raiseOSError("Cannot create file \"" + path_ + "\"", GetLastError());
  // Set on every write: an existing file keeps its old DACL through CreateFile.
  if (privateToUser) makePrivateToUser(file_.get());
  buffer_.reserve(kBufferSize);
}

void TFileWriter::write(std::string_view bytes) {
  if (buffer_.size() + bytes.size() > kBufferSize) {
    flush();
    // Large pieces go straight to the file instead of through the buffer.
    if (bytes.size() >= kBufferSize) return writeThrough(bytes);
  }
  buffer_.append(bytes);
}

void TFileWriter::flush() {
  writeThrough(buffer_);
  buffer_.clear();
}

void TFileWriter::writeThrough(std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file_.get(), bytes.data(), chunk, &written, nullptr))
      raiseOSError("Cannot write file \"" + path_ + "\"", GetLastError());
    if (written == 0) raiseOSError("Cannot write file \"" + path_ + "\"", ERROR_WRITE_FAULT);
    bytes.remove_prefix(written);
  }
}

}  // namespace platform
