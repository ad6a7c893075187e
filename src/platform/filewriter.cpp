#include "platform/filewriter.h"

#include <algorithm>

#include "platform/filesecurity.h"
#include "platform/oserror.h"

namespace platform {

namespace {

constexpr std::size_t kBufferSize = 64 * 1024;

// Windows refuses to replace a hidden or system file with CREATE_ALWAYS
// unless it is asked to keep those attributes.
DWORD attributesForReplacing(const std::string& path) {
  constexpr DWORD kKept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  DWORD existing = GetFileAttributesA(path.c_str());
  DWORD kept = existing == INVALID_FILE_ATTRIBUTES ? 0 : existing & kKept;
  return kept != 0 ? kept : FILE_ATTRIBUTE_NORMAL;
}

bool isBusy(DWORD error) { return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION; }

struct Opened {
  UniqueHandle file;
  DWORD error;  // right after the open: ERROR_ALREADY_EXISTS when it replaced a file
};

class Opener {
 public:
  Opener(const std::string& path, const FileSystemCalls& calls)
      : path_(path), calls_(calls), attributes_(attributesForReplacing(path)) {}

  Opened open(DWORD access, SECURITY_ATTRIBUTES* security) const {
    for (int retry = 0;; ++retry) {
      Opened opened{UniqueHandle(calls_.createAlways(path_, access, security, attributes_)), 0};
      opened.error = GetLastError();
      if (opened.file || !isBusy(opened.error) || retry == kBusyFileRetries) return opened;
      Sleep(kBusyFileRetryDelayMs);
    }
  }

  [[noreturn]] void fail(DWORD error) const { raiseOSError("Cannot create file \"" + path_ + "\"", error); }

 private:
  const std::string& path_;
  const FileSystemCalls& calls_;
  DWORD attributes_;
};

UniqueHandle openPlain(const Opener& opener) {
  Opened opened = opener.open(GENERIC_WRITE, nullptr);
  if (!opened.file) opener.fail(opened.error);
  return std::move(opened.file);
}

UniqueHandle openPrivate(const Opener& opener) {
  auto security = PrivateFileSecurity::forProcessUser();
  Opened opened = opener.open(GENERIC_WRITE | WRITE_DAC, security.attributes());
  if (opened.file) {
    // A new file got its list at creation; CreateFile leaves an existing one's as it was.
    if (opened.error == ERROR_ALREADY_EXISTS) security.applyTo(opened.file.get());
    return std::move(opened.file);
  }
  if (opened.error != ERROR_ACCESS_DENIED) opener.fail(opened.error);
  // Another account's file that we may write but not re-list: it keeps the
  // list its owner gave it.
  opened = opener.open(GENERIC_WRITE, security.attributes());
  if (!opened.file) opener.fail(opened.error);
  return std::move(opened.file);
}

}  // namespace

const FileSystemCalls& FileSystemCalls::system() {
  static const FileSystemCalls calls{
      [](const std::string& path, DWORD access, SECURITY_ATTRIBUTES* security, DWORD attributes) {
        return CreateFileA(path.c_str(), access, 0, security, CREATE_ALWAYS, attributes, nullptr);
      },
      platform::volumeKeepsAccessLists};
  return calls;
}

TFileWriter::TFileWriter(std::string path, bool privateToUser, const FileSystemCalls& calls)
    : path_(std::move(path)) {
  Opener opener(path_, calls);
  file_ = privateToUser && calls.volumeKeepsAccessLists(path_) ? openPrivate(opener) : openPlain(opener);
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
