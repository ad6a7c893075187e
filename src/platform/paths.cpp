#include "platform/paths.h"

#include <algorithm>

namespace platform {

namespace {

// Where the last backslash character stands, or npos.
std::size_t lastBackslash(const std::string& text) {
  std::size_t found = std::string::npos;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\')
      found = i;
    else if (IsDBCSLeadByte(static_cast<BYTE>(text[i])) && i + 1 < text.size())
      ++i;
  }
  return found;
}

bool endsWithBackslash(const std::string& text) {
  return !text.empty() && lastBackslash(text) == text.size() - 1;
}

}  // namespace

std::string withTrailingBackslash(std::string path) {
  if (!endsWithBackslash(path)) path += '\\';
  return path;
}

std::string withoutTrailingBackslashes(std::string path) {
  while (endsWithBackslash(path)) path.pop_back();
  return path;
}

std::string folderOf(const std::string& path) {
  auto cut = lastBackslash(path);
  return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

std::string fileNameOf(const std::string& path) {
  auto cut = lastBackslash(path);
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string moduleFileName(HMODULE module) {
  // An answer that fills the buffer was cut. No path is longer than 32767
  // characters, of up to two bytes each.
  constexpr std::size_t kLongestPath = 2 * 32768;
  std::string name(MAX_PATH, '\0');
  for (;;) {
    const DWORD n = GetModuleFileNameA(module, name.data(), static_cast<DWORD>(name.size()));
    if (n < name.size() || name.size() >= kLongestPath) {
      name.resize(std::min<std::size_t>(n, name.size()));
      return name;
    }
    name.resize(name.size() * 2);
  }
}

}  // namespace platform
