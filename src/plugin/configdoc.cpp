#include "plugin/configdoc.h"

#include <windows.h>

#include <vector>

#include "framework/mv8intf.h"
#include "platform/oserror.h"

namespace plugin {

namespace {

// Where the last backslash character stands, or npos. The text is walked a
// character at a time: in a double-byte code page (932, 936, 949, 950) the
// second byte of a character can be 0x5C.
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

platform::IXmlDocumentPtr buildConfigDocument(const ConfigReaders& read) {
  auto doc = platform::CreateXmlDocument(kRootElement);
  auto root = doc->DocumentElement();
  root->SetValues(kLogsFile,
                  withTrailingBackslash(read.sysParam(mv8::SysDatabasePath)) + "logFiles\\plimoX.exe\\");
  auto configData = root->EnsureChild(kConfigData);
  configData->SetValues(kConfigFolder,
                        withTrailingBackslash(read.sysParam(mv8::SysDatabasePath)) + "plimoX\\");
  configData->SetValues(kSourceFolder, withTrailingBackslash(read.sysParam(mv8::SysArchivePath)));
  auto uploadServer = configData->EnsureChild(kUploadServer);
  uploadServer->SetValues(kUploadAT, read.ownParam(0));
  uploadServer->SetValues(kUsername, read.ownParam(1));
  uploadServer->SetValues(kPassword, read.ownParam(2));
  return doc;
}

void completeConfig(platform::IXmlDocument& doc, const std::string& hostExeFolder) {
  auto root = doc.DocumentElement();
  root->SetValues(kSelfPath, hostExeFolder);
  root->SetValues(kLogsFile, folderOf(root->Values(kLogsFile)) + kLogFileName);
}

std::string hostExecutableFolder() {
  // The process's own file, not this module's; long paths need a larger buffer.
  std::vector<char> name(MAX_PATH);
  for (;;) {
    DWORD len = GetModuleFileNameA(nullptr, name.data(), name.size());
    if (len == 0) platform::raiseOSError("Cannot read the host's executable path", GetLastError());
    if (len < name.size()) {
      name.resize(len);
      break;
    }
    name.resize(name.size() * 2);
  }
  std::string path(name.begin(), name.end());
  DWORD full = GetFullPathNameA(path.c_str(), 0, nullptr, nullptr);
  std::vector<char> absolute(full + 1);
  full = GetFullPathNameA(path.c_str(), absolute.size(), absolute.data(), nullptr);
  if (full == 0 || full >= absolute.size())
    platform::raiseOSError("Cannot make the host's executable path absolute", GetLastError());
  return folderOf(std::string(absolute.data(), full));
}

}  // namespace plugin
