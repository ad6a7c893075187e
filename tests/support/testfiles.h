#pragma once
// File helpers for tests: a scratch folder, whole-file reads and writes, and
// a file held open without sharing.
#include <windows.h>

#include <atomic>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/handle.h"

namespace testing_support {

inline bool fileExists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The file's size in bytes; -1 when it cannot be read.
inline LONGLONG fileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return -1;
  return (static_cast<LONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

inline std::string readFile(const std::string& path) {
  platform::UniqueHandle f(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       nullptr, OPEN_EXISTING, 0, nullptr));
  if (!f) throw std::runtime_error("cannot open " + path);
  std::string data;
  char buf[65536];
  DWORD got = 0;
  while (ReadFile(f.get(), buf, sizeof buf, &got, nullptr) && got > 0) data.append(buf, got);
  return data;
}

// Polls cond every 10 ms until it holds or timeoutMs has passed.
inline bool waitUntil(const std::function<bool()>& cond, DWORD timeoutMs) {
  const ULONGLONG end = GetTickCount64() + timeoutMs;
  for (;;) {
    if (cond()) return true;
    if (GetTickCount64() >= end) return false;
    Sleep(10);
  }
}

// The whole file once nobody writes it; nothing while it is missing or a
// writer still holds it. The worker holds its files without sharing from
// create to close, so a file being written is not there yet, whatever its
// size.
inline std::optional<std::string> readWrittenFile(const std::string& path) {
  platform::UniqueHandle f(
      CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!f) {
    const DWORD error = GetLastError();
    if (error == ERROR_SHARING_VIOLATION || error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
      return std::nullopt;
    throw std::runtime_error("cannot open " + path + ": error " + std::to_string(error));
  }
  std::string data;
  char buf[65536];
  DWORD got = 0;
  while (ReadFile(f.get(), buf, sizeof buf, &got, nullptr) && got > 0) data.append(buf, got);
  return data;
}

// Polls until the file is written whole (see readWrittenFile) and its
// content is accepted, for at most timeoutMs.
inline bool waitForWrittenFile(
    const std::string& path, DWORD timeoutMs,
    const std::function<bool(const std::string&)>& accept = [](const std::string&) { return true; }) {
  return waitUntil(
      [&] {
        auto content = readWrittenFile(path);
        return content && accept(*content);
      },
      timeoutMs);
}

// Whether the file exists and nobody holds it open for writing, without
// reading it.
inline bool fileWritten(const std::string& path) {
  platform::UniqueHandle f(
      CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  return static_cast<bool>(f);
}

inline void writeFile(const std::string& path, const std::string& data) {
  platform::UniqueHandle f(CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  DWORD done = 0;
  if (!f || !WriteFile(f.get(), data.data(), data.size(), &done, nullptr) || done != data.size())
    throw std::runtime_error("cannot write " + path);
}

// Opens an existing or new file with no sharing at all, as another program
// that keeps it locked would.
inline platform::UniqueHandle holdWithoutSharing(const std::string& path) {
  platform::UniqueHandle f(
      CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr));
  if (!f) throw std::runtime_error("cannot lock " + path);
  return f;
}

// Removes a folder tree (plain files and folders only). Wide names: a
// folder named in one ANSI code page is removed by a program that runs in
// another.
inline void removeTree(const std::wstring& dir) {
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW((dir + L"\\*").c_str(), &fd);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      std::wstring name = fd.cFileName;
      if (name == L"." || name == L"..") continue;
      std::wstring path = dir + L"\\" + name;
      if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        removeTree(path);
      else
        DeleteFileW(path.c_str());
    } while (FindNextFileW(h, &fd));
    FindClose(h);
  }
  RemoveDirectoryW(dir.c_str());
}

inline void removeTree(const std::string& dir) {
  std::wstring wide(dir.size(), L'\0');
  wide.resize(MultiByteToWideChar(CP_ACP, 0, dir.data(), dir.size(), wide.data(), wide.size()));
  removeTree(wide);
}

// A fresh folder under the temporary folder, removed with its content.
class ScratchFolder {
 public:
  ScratchFolder() {
    static std::atomic<unsigned> counter{0};
    char tmp[MAX_PATH];
    GetTempPathA(MAX_PATH, tmp);
    // A folder left behind by an earlier program with this process id is
    // removed; one that cannot be is passed over.
    for (int attempt = 0;; ++attempt) {
      path_ = std::string(tmp) + "iplimox-" + std::to_string(GetCurrentProcessId()) + "-" +
              std::to_string(counter++);
      removeTree(path_);
      if (CreateDirectoryA(path_.c_str(), nullptr)) return;
      if (attempt == 100) throw std::runtime_error("cannot create " + path_);
    }
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ~ScratchFolder() { removeTree(path_); }

  // The folder without a trailing backslash.
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "\\" + name; }

 private:
  std::string path_;
};

}  // namespace testing_support
