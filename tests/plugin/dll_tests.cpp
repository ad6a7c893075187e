// The plug-in end to end through iPlimoX.dll: what it writes, what it runs
// and what it logs, and how a release stops it. The host stand-in answers the
// parameters; the agent stand-in plimoX.exe lies beside this program.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "support/agentstub.h"
#include "support/e2e.h"
#include "support/testfiles.h"

using hoststub::HostCallback;
using hoststub::TextAnswer;
using namespace prove;
using namespace testing_support;

namespace {

// Upper limit in milliseconds for waits that normally end sooner.
constexpr DWORD kPatience = 60000;

// The system's ANSI text as UTF-8.
std::string ansiToUtf8(const std::string& ansi) {
  std::wstring wide(ansi.size(), L'\0');
  wide.resize(MultiByteToWideChar(CP_ACP, 0, ansi.data(), static_cast<int>(ansi.size()), wide.data(),
                                  static_cast<int>(wide.size())));
  // Four bytes per UTF-16 unit is more than UTF-8 needs, so the second conversion cannot run out
  // of room.
  std::string utf8(wide.size() * 4, '\0');
  utf8.resize(WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(),
                                  static_cast<int>(utf8.size()), nullptr, nullptr));
  return utf8;
}

class Plugin : public ::testing::Test {
 protected:
  void SetUp() override { DeleteFileA(configFile().c_str()); }
  void TearDown() override {
    release();
    dll.done();
    dll.unload();
    EXPECT_TRUE(waitUntil([] { return !pluginLoaded(); }, kPatience)) << "a worker did not end";
    DeleteFileA(configFile().c_str());
  }
  void release() {
    if (var) asServer(var)->Release();
    var = nullptr;
  }
  void start() { ASSERT_EQ(dll.serverRequest(&host, 1, &var), mv8::ierOk); }
  std::vector<AgentRun> runs() const {
    return fileExists(record) ? parseAgentRecord(readFile(record)) : std::vector<AgentRun>{};
  }
  bool waitForRuns(std::size_t n) {
    return waitUntil([&] { return runs().size() >= n; }, kPatience);
  }
  bool waitForLog(const std::string& bytes) {
    return waitForWrittenFile(logFilePath(db.path()), kPatience,
                              [&](const std::string& log) { return log == bytes; });
  }

  // The order of the members matters: record is built from db, and recordVar from record.
  // Destruction runs backwards, so the DLL wrapper goes before the host it was given.
  ScratchFolder db;
  std::string record = db.file("agent-record.txt");
  ScopedEnvironmentVariable recordVar{"AGENTSTUB_RECORD", record};
  HostCallback host;
  PluginDll dll;
  void* var = nullptr;
};

}  // namespace

TEST_F(Plugin, ConfigurationBytesCommandLineAndLog) {
  const std::string letter = "\xC4";  // above 127 in the ANSI code page
  host.setIntSys(0, mv8::SysParCheckDBVersion, 89);
  host.setStrSys(0, mv8::SysDatabasePath, db.path());
  host.setStrSys(0, mv8::SysArchivePath, "D:\\Arch\\");
  host.setStrOwn(0, "https://up.example/?a=1&b=<2>");
  host.setStrOwn(1, "O'Brien \"" + letter + "\"");
  host.setStrOwn(2, "dummy-secret");
  // "lone" ends with a CR alone and is missing from the log; the NUL stays, and "last" gets a line
  // end although the agent wrote none. The expected NUL line is 12 bytes long: 3 + 1 + 6 and CR
  // LF.
  ScopedAgentScript script("out:first\\n;out:lone\\rsecond\\r\\n;out:nul\\0inside\\n;out:last");
  start();
  // The log is awaited first, since by then the agent has run and both the configuration file and
  // the record can be read.
  ASSERT_TRUE(waitForLog("first\r\nsecond\r\n" + std::string("nul\0inside\r\n", 12) + "last\r\n"));

  const std::string dir = programFolder();
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<pluginConfig>\r\n\t<logsFile>" + db.path() +
      "\\logFiles\\plimoX.exe\\00000000-latest-plimoX.log</"
      "logsFile>\r\n\t<configData>\r\n\t\t<ConfigFolder>" +
      db.path() +
      "\\plimoX\\</ConfigFolder>\r\n\t\t<SourceFolder>D:\\Arch\\</SourceFolder>\r\n\t\t<UploadServer>"
      "\r\n\t\t\t<UploadAT>https://up.example/?a=1&amp;b=&lt;2&gt;</UploadAT>\r\n\t\t\t<Username>O'Brien "
      "&quot;" +
      ansiToUtf8(letter) +
      "&quot;</Username>\r\n\t\t\t<Password>dummy-secret</Password>\r\n\t\t</UploadServer>\r\n\t</configData>"
      "\r\n\t<selfPath>" +
      dir + "</selfPath>\r\n</pluginConfig>";
  EXPECT_EQ(readFile(configFile()), expected);

  auto agentRuns = runs();
  ASSERT_EQ(agentRuns.size(), 1u);
  // The program path and both argument values are quoted, and the process id is that of this test
  // program, in decimal.
  EXPECT_EQ(agentRuns[0].commandLine, "\"" + dir + "plimoX.exe\" configFile=\"" + dir +
                                          "plimoX.xml\" parentProcID=\"" +
                                          std::to_string(GetCurrentProcessId()) + "\"");
  ASSERT_TRUE(agentRuns[0].config);
  EXPECT_EQ(*agentRuns[0].config, expected) << "the agent reads what was written";
}

TEST_F(Plugin, UnansweredParametersStillStartTheAgent) {
  host.setIntSys(0, mv8::SysParCheckDBVersion, 89);  // only the version check is answered
  ScopedAgentScript script("");
  start();
  // Waits for the run and not for a log, because with an empty database path the log does not go
  // to the scratch folder.
  ASSERT_TRUE(waitForRuns(1));
  const std::string dir = programFolder();
  EXPECT_EQ(
      readFile(configFile()),
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<pluginConfig>\r\n\t<logsFile>\\logFiles\\plimoX.exe\\"
      "00000000-latest-plimoX.log</logsFile>\r\n\t<configData>\r\n\t\t<ConfigFolder>\\plimoX\\</ConfigFolder>"
      "\r\n\t\t<SourceFolder>\\</SourceFolder>\r\n\t\t<UploadServer>\r\n\t\t\t<UploadAT></UploadAT>\r\n\t\t\t"
      "<Username></Username>\r\n\t\t\t<Password></Password>\r\n\t\t</UploadServer>\r\n\t</configData>\r\n\t"
      "<selfPath>" +
          dir + "</selfPath>\r\n</pluginConfig>");
}

TEST_F(Plugin, EmptyOutputGivesAnEmptyLogAndOneObjectHasOneWorker) {
  answerConfiguration(host, db.path());
  ScopedAgentScript script("");
  start();
  ASSERT_TRUE(waitForLog(""));
  void* again = nullptr;
  // A second request while the first object is held returns the same pointer with a reference of
  // its own, which is why it is released separately.
  ASSERT_EQ(dll.serverRequest(&host, 1, &again), mv8::ierOk);
  EXPECT_EQ(again, var);
  asServer(again)->Release();
  // Gives a second worker, if there were one, time to record a run.
  Sleep(500);
  EXPECT_EQ(runs().size(), 1u) << "no second worker, no run before the pause ends";
}

TEST_F(Plugin, ReleaseDuringThePauseEndsTheWorkerWithoutAnotherRun) {
  answerConfiguration(host, db.path());
  ScopedAgentScript script("out:ok\\n");
  start();
  ASSERT_TRUE(waitForLog("ok\r\n"));
  Sleep(200);  // into the pause
  release();
  dll.done();
  dll.unload();
  // Far less than the five-minute pause, with room for a loaded machine.
  EXPECT_TRUE(waitUntil([] { return !pluginLoaded(); }, kPatience)) << "the pause did not end at once";
  EXPECT_EQ(runs().size(), 1u);
}

TEST_F(Plugin, ReleaseWhileTheAgentRunsTerminatesItAndKeepsThePreviousLog) {
  answerConfiguration(host, db.path());
  // "hang" keeps the agent alive after its first line, so the release meets a running process.
  ScopedAgentScript script("out:partial\\n;hang");
  // CreateDirectoryA makes one level at a time, so the parent comes first.
  CreateDirectoryA((db.path() + "\\logFiles").c_str(), nullptr);
  CreateDirectoryA((db.path() + "\\logFiles\\plimoX.exe").c_str(), nullptr);
  writeFile(logFilePath(db.path()), "previous\r\n");
  start();
  ASSERT_TRUE(waitForRuns(1));
  // Without seeing the process here, the later wait for an empty list could succeed before the
  // agent was ever up.
  ASSERT_TRUE(waitUntil([] { return !agentProcesses().empty(); }, kPatience));
  release();
  EXPECT_TRUE(waitUntil([] { return agentProcesses().empty(); }, kPatience))
      << "the agent was not terminated";
  dll.done();
  dll.unload();
  EXPECT_TRUE(waitUntil([] { return !pluginLoaded(); }, kPatience));
  // Read once the module is gone, so no worker can still write. The output of the terminated run
  // must not have replaced the old log.
  EXPECT_EQ(readFile(logFilePath(db.path())), "previous\r\n");
}
