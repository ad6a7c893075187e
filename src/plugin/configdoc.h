#pragma once
// The upload agent's configuration document: built once from the host's
// parameters, completed and saved by the worker before every start of the
// agent.
#include <cstdint>
#include <functional>
#include <string>

#include "platform/xmldoc.h"

namespace plugin {

// Element names of the document.
inline constexpr const char* kRootElement = "pluginConfig";
inline constexpr const char* kLogsFile = "logsFile";
inline constexpr const char* kConfigData = "configData";
inline constexpr const char* kConfigFolder = "ConfigFolder";
inline constexpr const char* kSourceFolder = "SourceFolder";
inline constexpr const char* kUploadServer = "UploadServer";
inline constexpr const char* kUploadAT = "UploadAT";
inline constexpr const char* kUsername = "Username";
inline constexpr const char* kPassword = "Password";
inline constexpr const char* kSelfPath = "selfPath";

// The agent beside the host's executable, its configuration beside it, and
// the log file under the database folder.
inline constexpr const char* kAgentFileName = "plimoX.exe";
inline constexpr const char* kAgentConfigFileName = "plimoX.xml";
inline constexpr const char* kLogFileName = "00000000-latest-plimoX.log";

// The host's parameter readers; an unanswered parameter reads as "".
struct ConfigReaders {
  std::function<std::string(const char* sysParamName)> sysParam;  // cash number 0
  std::function<std::string(int32_t paramNo)> ownParam;
};

// Builds the document from six reads, in this order: the database folder
// (for logsFile), the database folder again (for ConfigFolder), the archive
// folder, own parameters 0, 1 and 2. Whatever a reader throws passes on.
platform::IXmlDocumentPtr buildConfigDocument(const ConfigReaders& read);

// Writes selfPath, then turns logsFile into the log file's full path. Doing
// it again writes the same values.
void completeConfig(platform::IXmlDocument& doc, const std::string& hostExeFolder);

// The folder of the host process's executable, with its trailing backslash.
std::string hostExecutableFolder();

}  // namespace plugin
