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
// backup or a log viewer) is waited out: the open is tried again this many
// times, this long apart, before the writer gives up.
inline constexpr int kBusyFileRetries = 10;
inline constexpr DWORD kBusyFileRetryDelayMs = 100;
inline constexpr DWORD kBusyFileWaitMs = kBusyFileRetries * kBusyFileRetryDelayMs;

// The system calls through which the writer opens a file. Tests put in
// their own to play what Wine does not: access checks, other file systems.
struct FileSystemCalls {
  // CreateFile with CREATE_ALWAYS and no sharing.
  std::function<HANDLE(const std::string& path, DWORD access, SECURITY_ATTRIBUTES* security,
                       DWORD attributes)>
      createAlways;
  std::function<bool(const std::string& path)> volumeKeepsAccessLists;

  static const FileSystemCalls& system();
};

class TFileWriter {
 public:
  // Creates or replaces the file; a file it replaces keeps its hidden and
  // system attributes. Throws EOSError. A private file admits only the
  // current user, SYSTEM and Administrators (see filesecurity.h), where the
  // volume keeps access lists and the list is ours to change: another
  // account's file that we may only modify keeps its owner's list.
  explicit TFileWriter(std::string path, bool privateToUser = false,
                       const FileSystemCalls& calls = FileSystemCalls::system());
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
