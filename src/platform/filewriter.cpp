#include "platform/filewriter.h"

#include <algorithm>
#include <atomic>
#include <string>

#include "platform/filesecurity.h"
#include "platform/oserror.h"

namespace platform {

namespace {

constexpr std::size_t kBufferSize = 64 * 1024;
// Names for a new private file tried before the save gives up: a name that
// someone else has taken is passed over.
constexpr int kPendingNameTries = 100;

// Windows refuses to replace a hidden or system file with CREATE_ALWAYS
// unless it is asked to keep those attributes; a file moved into place
// brings its own, so the new one gets them at creation.
DWORD attributesForReplacing(const std::string& path) {
  constexpr DWORD kKept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  DWORD existing = GetFileAttributesA(path.c_str());
  DWORD kept = existing == INVALID_FILE_ATTRIBUTES ? 0 : existing & kKept;
  return kept != 0 ? kept : FILE_ATTRIBUTE_NORMAL;
}

bool isBusy(DWORD error) { return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION; }

// A file that another handle holds open cannot be replaced by a move: that
// is refused as access denied, by Windows and by Wine alike.
bool isBusyTarget(DWORD error) { return isBusy(error) || error == ERROR_ACCESS_DENIED; }

// Runs the step until it succeeds, fails for another reason than a busy
// file, or the tries are spent, pausing between tries. Answers the step's
// last error (0: done), ERROR_OPERATION_ABORTED when a pause was cut short.
template <class Step>
DWORD tryWhileBusy(Step step, bool (*busy)(DWORD), const BusyFilePause& pause) {
  for (int retry = 0;; ++retry) {
    DWORD error = step();
    if (error == 0 || !busy(error) || retry == kBusyFileRetries) return error;
    if (!pause) {
      Sleep(kBusyFileRetryDelayMs);
    } else if (!pause(kBusyFileRetryDelayMs)) {
      return ERROR_OPERATION_ABORTED;
    }
  }
}

std::string pendingName(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  return path + "." + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetTickCount()) + "-" +
         std::to_string(counter++) + ".new";
}

}  // namespace

const FileSystemCalls& FileSystemCalls::system() {
  static const FileSystemCalls calls{
      [](const std::string& path, DWORD disposition, DWORD access, SECURITY_ATTRIBUTES* security,
         DWORD attributes) {
        return CreateFileA(path.c_str(), access, 0, security, disposition, attributes, nullptr);
      },
      [](const std::string& from, const std::string& to) {
        return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) !=
               FALSE;
      },
      platform::volumeKeepsAccessLists};
  return calls;
}

TFileWriter::PendingFile::~PendingFile() {
  if (!path.empty()) DeleteFileA(path.c_str());
}

TFileWriter::TFileWriter(std::string path, const SaveOptions& options, const FileSystemCalls& calls)
    : path_(std::move(path)), options_(options), calls_(calls) {
  const DWORD attributes = attributesForReplacing(path_);
  if (options_.privateToUser && calls_.volumeKeepsAccessLists(path_)) {
    createBeside(attributes);
  } else {
    createInPlace(attributes);
  }
  buffer_.reserve(kBufferSize);
}

void TFileWriter::createBeside(DWORD attributes) {
  // Created with the list, so it never exists with the folder's.
  auto security = PrivateFileSecurity::forProcessUser();
  DWORD error = ERROR_FILE_EXISTS;
  for (int i = 0; i < kPendingNameTries && error == ERROR_FILE_EXISTS; ++i) {
    std::string name = pendingName(path_);
    file_.reset(calls_.create(name, CREATE_NEW, GENERIC_WRITE, security.attributes(), attributes));
    error = file_ ? 0 : GetLastError();
    if (file_) pending_.path = std::move(name);
  }
  if (error != 0) raiseOSError("Cannot create a new file for \"" + path_ + "\"", error);
}

void TFileWriter::createInPlace(DWORD attributes) {
  DWORD error = tryWhileBusy(
      [&] {
        file_.reset(calls_.create(path_, CREATE_ALWAYS, GENERIC_WRITE, nullptr, attributes));
        return file_ ? 0 : GetLastError();
      },
      isBusy, options_.busyPause);
  if (error != 0) raiseOSError("Cannot create file \"" + path_ + "\"", error);
}

void TFileWriter::write(std::string_view bytes) {
  if (buffer_.size() + bytes.size() > kBufferSize) {
    flushBuffer();
    // Large pieces go straight to the file instead of through the buffer.
    if (bytes.size() >= kBufferSize) return writeThrough(bytes);
  }
  buffer_.append(bytes);
}

void TFileWriter::commit() {
  flushBuffer();
  if (!pending_.path.empty()) putInPlace();
}

void TFileWriter::flushBuffer() {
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

void TFileWriter::putInPlace() {
  // On the disk before it takes the old file's place: a crash then leaves
  // the old file or the whole new one.
  if (!FlushFileBuffers(file_.get())) raiseOSError("Cannot write file \"" + path_ + "\"", GetLastError());
  file_.reset();
  DWORD error = tryWhileBusy([&] { return calls_.replace(pending_.path, path_) ? 0 : GetLastError(); },
                             isBusyTarget, options_.busyPause);
  if (error != 0) raiseOSError("Cannot replace file \"" + path_ + "\"", error);
  pending_.path.clear();
}

}  // namespace platform
