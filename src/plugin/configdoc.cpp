/*
 * Fills the agent's document in two stages. buildConfigDocument turns the readers' answers into
 * elements, whose saved order follows its calls; completeConfig then adds what depends on the
 * running host, with hostExecutableFolder supplying the folder. Between the stages logsFile holds
 * only a folder.
 */
#include "plugin/configdoc.h"

#include <windows.h>

#include <vector>

#include "framework/mv8intf.h"
#include "platform/oserror.h"
#include "platform/paths.h"

namespace plugin {

using platform::folderOf;
using platform::withTrailingBackslash;

platform::IXmlDocumentPtr buildConfigDocument(const ConfigReaders& read) {
  auto doc = platform::CreateXmlDocument(kRootElement);
  auto root = doc->DocumentElement();
  // The closing backslash matters: completeConfig cuts this value with folderOf, which would
  // otherwise drop the last folder. D:\db gives D:\db\logFiles\plimoX.exe\, the agent's file name
  // serving as a folder name.
  root->SetValues(kLogsFile, withTrailingBackslash(read.sysParam(mv8::SysDatabasePath)) + "logFiles\\" +
                                 kAgentFileName + "\\");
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
  // The process's own file, not this module's.
  const std::string path = platform::moduleFileName(nullptr);
  if (path.empty()) platform::raiseOSError("Cannot read the host's executable path", GetLastError());
  DWORD full = GetFullPathNameA(path.c_str(), 0, nullptr, nullptr);
  std::vector<char> absolute(full + 1);
  full = GetFullPathNameA(path.c_str(), absolute.size(), absolute.data(), nullptr);
  // The first call answers the size with the terminator, the second the length without it, so a
  // result that reaches the buffer's size means the path did not fit.
  if (full == 0 || full >= absolute.size())
    platform::raiseOSError("Cannot make the host's executable path absolute", GetLastError());
  return folderOf(std::string(absolute.data(), full));
}

}  // namespace plugin
