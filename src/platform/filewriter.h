#pragma once
// Writing a whole file from memory: created or replaced, held without
// sharing while it is written.
#include <windows.h>

#include <functional>
#include <string>
#include <string_view>

#include "platform/handle.h"

namespace platform {

// Another program's brief hold on the file (a virus scanner, an indexer, a
// backup or a log viewer) is waited out: the open, or the replace, is tried
// again this many times, this long apart, before the writer gives up.
inline constexpr int kBusyFileRetries = 10;
inline constexpr DWORD kBusyFileRetryDelayMs = 100;
inline constexpr DWORD kBusyFileWaitMs = kBusyFileRetries * kBusyFileRetryDelayMs;

// The pause between two tries on a busy file. It answers false when a stop
// request cut it short: the save then fails at once. Empty: a plain sleep.
using BusyFilePause = std::function<bool(DWORD ms)>;

struct SaveOptions {
  // The file admits only the current user, SYSTEM and Administrators, where
  // the volume keeps access lists (see TFileWriter).
  bool privateToUser = false;
  BusyFilePause busyPause;
};

// The system calls through which the writer makes files. Tests put in their
// own to play what Wine does not: access checks, other file systems.
struct FileSystemCalls {
  // CreateFile with no sharing; disposition CREATE_ALWAYS or CREATE_NEW.
  std::function<HANDLE(const std::string& path, DWORD disposition, DWORD access,
                       SECURITY_ATTRIBUTES* security, DWORD attributes)>
      create;
  // MoveFileEx over an existing file, written through; false with the last
  // error set.
  std::function<bool(const std::string& from, const std::string& to)> replace;
  std::function<bool(const std::string& path)> volumeKeepsAccessLists;

  static const FileSystemCalls& system();
};

class TFileWriter {
 public:
  // Creates or replaces the file; a file it replaces keeps its hidden and
  // system attributes. Throws EOSError.
  //
  // A private file, where the volume keeps access lists, is written into a
  // new file beside it, created with the private list (see filesecurity.h),
  // which commit() moves into its place: the content never lies under
  // another account's list, and the file is never seen half-written. Where
  // the move is refused the save fails and the old file stays as it was.
  explicit TFileWriter(std::string path, const SaveOptions& options = {},
                       const FileSystemCalls& calls = FileSystemCalls::system());
  TFileWriter(const TFileWriter&) = delete;
  TFileWriter& operator=(const TFileWriter&) = delete;

  // Buffered; throws EOSError.
  void write(std::string_view bytes);
  // Writes what is buffered and puts a private file in place; throws
  // EOSError. Call once, after the last write: a writer that goes without
  // it leaves no new private file behind.
  void commit();

 private:
  // The new private file until it is moved into place; deleted unless it was.
  class PendingFile {
   public:
    PendingFile() = default;
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;
    ~PendingFile();
    std::string path;
  };

  void createBeside(DWORD attributes);
  void createInPlace(DWORD attributes);
  void flushBuffer();
  void writeThrough(std::string_view bytes);
  void putInPlace();

  std::string path_;
  SaveOptions options_;
  const FileSystemCalls& calls_;
  PendingFile pending_;  // declared before file_: the handle closes first
  UniqueHandle file_;
  std::string buffer_;
};

}  // namespace platform
