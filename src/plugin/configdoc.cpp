#include "plugin/configdoc.h"

#include <windows.h>

#include <vector>

#include "framework/mv8intf.h"
#include "platform/oserror.h"

namespace plugin {

std::string withTrailingBackslash(std::string path) {
  if (path.empty() || path.back() != '\\') path += '\\';
  return path;
}

std::string folderOf(const std::string& path) {
  auto cut = path.find_last_of('\\');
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
