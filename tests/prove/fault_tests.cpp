// Faults end to end: the built iPlimoX.dll driven by the host stand-in, the
// agent stand-in plimoX.exe beside this program. Each row checks the outcome
// that the plug-in promises: what the host gets, which files exist, whether
// an agent ran, and that the worker ended (its thread gone) or pauses.
// Every test ends with DONEDLL and FreeLibrary and waits for the module to
// unload, which happens only once every worker has ended.
#include <gtest/gtest.h>
#include <windows.h>
// clang-format off: needs windows.h first
#include <tlhelp32.h>
// clang-format on

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/handle.h"
#include "platform/seh.h"
#include "support/agentstub.h"
#include "support/e2e.h"
#include "support/handlecount.h"
#include "support/pluginfixture.h"
#include "support/testfiles.h"

using hoststub::Fault;
using hoststub::HostCallback;
using hoststub::Op;
using platform::UniqueHandle;
using namespace prove;
using namespace testing_support;

namespace {

constexpr DWORD kPatience = 60000;
constexpr DWORD kHostCode = 0xE0001234;

bool processRuns(const std::string& exeName) {
  UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  PROCESSENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32First(snapshot.get(), &entry); more; more = Process32Next(snapshot.get(), &entry))
    if (lstrcmpiA(entry.szExeFile, exeName.c_str()) == 0) return true;
  return false;
}

// A named event that the agent signals when its script reaches it.
struct StartSignal {
  std::string name = "iplimox-prove-started-" + std::to_string(GetCurrentProcessId());
  UniqueHandle event{CreateEventA(nullptr, FALSE, FALSE, name.c_str())};
  bool wait() const { return WaitForSingleObject(event.get(), kPatience) == WAIT_OBJECT_0; }
};

class Faults : public PluginFixture {
 protected:
  // One whole cycle first, so that what Wine sets up for good on the first
  // process start does not count as ours.
  static void SetUpTestSuite() { runOneWholeCycle(); }

  void afterUnload() override {
    EXPECT_TRUE(waitUntil([] { return !pluginLoaded(); }, kPatience)) << "a worker did not end";
    EXPECT_TRUE(agentProcesses().empty());
  }

  // Starts a worker whose agent hangs, and answers the agent once it runs.
  UniqueHandle hangingAgent() {
    StartSignal started;
    ScopedAgentScript script("signal:" + started.name + ";hang");
    if (request() != 0 || !started.wait()) return UniqueHandle();
    auto agents = agentProcesses();
    if (agents.size() != 1) return UniqueHandle();
    return UniqueHandle(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, agents[0]));
  }
  std::size_t agentRuns() const {
    return fileExists(record.path()) ? parseAgentRecord(readFile(record.path())).size() : 0;
  }
  std::string logFile() const { return logFilePath(db.path()); }

  struct RecordFile {
    std::string path_;
    ScopedEnvironmentVariable env;
    explicit RecordFile(const std::string& p) : path_(p), env("AGENTSTUB_RECORD", p) {}
    const std::string& path() const { return path_; }
  } record{db.file("agent-record.txt")};
};

}  // namespace

TEST_F(Faults, HostRaisingInAnyParameterReadAnswers5AndLeavesNothing) {
  ScopedAgentScript script("");
  struct Row {
    Op op;
    int call;
    Fault::Kind kind;
  } rows[] = {
      {Op::GetStrSysParameter, 1, Fault::Kind::Raise},
      {Op::GetStrSysParameter, 2, Fault::Kind::Raise},
      {Op::GetStrSysParameter, 3, Fault::Kind::Raise},
      {Op::GetStrOwnParameter, 1, Fault::Kind::Raise},
      {Op::GetStrOwnParameter, 2, Fault::Kind::Raise},
      {Op::GetStrOwnParameter, 3, Fault::Kind::Raise},
      // An access violation inside the host's callback is the same failure.
      {Op::GetStrSysParameter, 2, Fault::Kind::AccessViolation},
      {Op::GetStrOwnParameter, 3, Fault::Kind::AccessViolation},
  };
  for (const Row& row : rows) {
    const std::string what = std::string(hoststub::opName(row.op)) + " call " + std::to_string(row.call);
    HostCallback faulty;
    answerConfiguration(faulty, db.path());
    Fault fault = row.kind == Fault::Kind::Raise ? Fault::raise(kHostCode) : Fault::accessViolation();
    faulty.setFault(row.op, std::move(fault).onlyOnCall(row.call));
    var = nullptr;
    EXPECT_EQ(request(&faulty), 5) << what;
    EXPECT_EQ(var, nullptr) << what;
    EXPECT_EQ(faulty.callsOf(row.op).size(), static_cast<std::size_t>(row.call))
        << what << ": reads stopped there";
    EXPECT_FALSE(fileExists(configFile())) << what;
    EXPECT_FALSE(fileExists(logFile())) << what;
    EXPECT_EQ(processThreadCount(), threadsBefore) << what << ": no worker";
    EXPECT_EQ(faulty.refCount(), 1u) << what << ": only the stored callback";
    dll->done();
    EXPECT_EQ(faulty.refCount(), 0u) << what;
  }
  EXPECT_EQ(agentRuns(), 0u);
}

// A second request that arrives while the first one's Initialize reads the
// host gets that object; once Initialize has failed, the number's next
// request makes a new object instead of handing the failed one out again.
TEST_F(Faults, ObjectWhoseInitializeFailedIsNeverHandedOutAgain) {
  ScopedAgentScript script("");
  host.holdCall(Op::GetStrSysParameter, 1);
  host.setFault(Op::GetStrSysParameter, Fault::raise(kHostCode).onlyOnCall(1));
  void* first = nullptr;
  mv8::tInterfaceError firstResult = -1;
  std::thread firstRequest([&] {
    try {
      firstResult = platform::guardHost([&] { return dll->serverRequest(&host, 7, &first); });
    } catch (const platform::EHostException&) {
    }
  });
  const bool held = host.waitForHeldCall(kPatience);
  void* second = nullptr;
  if (held) {
    EXPECT_EQ(platform::guardHost([&] { return dll->serverRequest(&host, 7, &second); }), 0);
  }
  host.releaseHeldCall();
  firstRequest.join();
  ASSERT_TRUE(held);
  EXPECT_EQ(firstResult, 5);
  EXPECT_EQ(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(asServer(second)->TimerPeriod(), 0u) << "the failed object still answers";

  ASSERT_EQ(request(), 0);
  EXPECT_NE(var, second) << "the failed object was handed out again";
  if (var != second) {
    EXPECT_TRUE(waitForWrittenFile(logFile(), kPatience)) << "no worker";
  }
  asServer(second)->Release();
}

TEST_F(Faults, AllocateStringRaisingReachesTheHostAndLeaksNothing) {
  ScopedAgentScript script("");
  ASSERT_EQ(request(), 0);
  ASSERT_TRUE(waitForWrittenFile(logFile(), kPatience));
  // The first exception raised to a thread sets up state of its own once
  // (two handles under Wine); every later one must leave nothing behind.
  std::size_t handles = 0;
  for (const Fault& fault : {Fault::raise(kHostCode, 0, {7}), Fault::accessViolation()}) {
    host.setFault(Op::AllocateString, fault);
    for (int i = 0; i < 50; ++i) {
      mv8::HostString str = nullptr;
      try {
        platform::guardHost([&] { asServer(var)->GetInterfaceInfo(-7, &str); });
        ADD_FAILURE() << "no exception";
      } catch (const platform::EHostException& e) {
        EXPECT_EQ(e.code(), fault.kind == Fault::Kind::Raise ? kHostCode : EXCEPTION_ACCESS_VIOLATION);
      }
      EXPECT_EQ(str, nullptr);
      if (handles == 0) handles = processHandleCount();
    }
  }
  host.clearFaults();
  EXPECT_EQ(interfaceInfo(asServer(var), -7), "7") << "the object still answers";
  EXPECT_EQ(host.refCount(), 1u);
  EXPECT_EQ(processHandleCount(), handles);
  EXPECT_GT(processThreadCount(), threadsBefore) << "the worker pauses";
}

TEST_F(Faults, NullCallbackIsRefusedWithoutAnObject) {
  ScopedAgentScript script("");
  var = reinterpret_cast<void*>(0x99);
  EXPECT_EQ(request(nullptr), 11);
  EXPECT_EQ(var, reinterpret_cast<void*>(0x99));
  var = nullptr;
  EXPECT_EQ(processThreadCount(), threadsBefore);
  EXPECT_FALSE(fileExists(configFile()));
}

TEST_F(Faults, MissingAgentEndsTheWorkerAfterTheConfiguration) {
  AgentMovedAway missing;
  ASSERT_TRUE(missing.moved());
  ASSERT_EQ(request(), 0);
  EXPECT_TRUE(workerEnded());
  EXPECT_TRUE(fileExists(configFile()));
  EXPECT_FALSE(fileExists(logFile()));
}

TEST_F(Faults, CrashingAgentEndsTheWorkerWithoutADebugger) {
  ScopedAgentScript script("out:before the crash\\n;crash");
  ASSERT_EQ(request(), 0);
  EXPECT_TRUE(workerEnded());
  EXPECT_EQ(agentRuns(), 1u);
  EXPECT_FALSE(fileExists(logFile()));
  EXPECT_FALSE(processRuns("winedbg.exe"));
}

TEST_F(Faults, HangingAgentIsTerminatedByTheRelease) {
  UniqueHandle agent = hangingAgent();
  ASSERT_TRUE(agent);
  asServer(var)->Release();
  var = nullptr;
  ASSERT_EQ(WaitForSingleObject(agent.get(), kPatience), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeProcess(agent.get(), &code);
  EXPECT_EQ(code, 1223u);
  EXPECT_TRUE(workerEnded());
  EXPECT_FALSE(fileExists(logFile()));
}

TEST_F(Faults, HundredMegabytesOfOutputAreLoggedWhole) {
  constexpr LONGLONG kLines = 1000000;
  const std::string line(99, 'x');
  ScopedAgentScript script("repeat:" + std::to_string(kLines) + ":" + line + "\\n");
  ASSERT_EQ(request(), 0);
  ASSERT_TRUE(waitUntil([&] { return fileWritten(logFile()); }, 240000)) << fileSize(logFile());
  // Written with CR LF line ends.
  EXPECT_EQ(fileSize(logFile()), kLines * 101);
  UniqueHandle f(CreateFileA(logFile().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr));
  char head[101];
  DWORD got = 0;
  ASSERT_TRUE(ReadFile(f.get(), head, sizeof head, &got, nullptr));
  EXPECT_EQ(std::string(head, got), line + "\r\n");
  EXPECT_GT(processThreadCount(), threadsBefore) << "the worker pauses";
}

// A line on which the regular expression's search would take quadratic time
// (hours for 1 MB of "[x") is classified at once: the run's log follows.
TEST_F(Faults, MegabyteLineOfBracketsIsClassifiedAtOnce) {
  ScopedAgentScript script("bytes:1048576:[x;out:\\n");
  ASSERT_EQ(request(), 0);
  ASSERT_TRUE(waitUntil([&] { return fileWritten(logFile()); }, kPatience));
  EXPECT_EQ(fileSize(logFile()), 1048576 + 2);
  EXPECT_GT(processThreadCount(), threadsBefore) << "the worker pauses";
}

TEST_F(Faults, GrandchildHoldingTheOutputOpenDoesNotHoldTheWorker) {
  ScopedAgentScript script("grandchild:120000;out:done\\n");
  ASSERT_EQ(request(), 0);
  // Well before the grandchild's two minutes are up.
  std::string log;
  ASSERT_TRUE(waitForWrittenFile(logFile(), kPatience, [&](const std::string& written) {
    log = written;
    return true;
  }));
  EXPECT_NE(log.find("done\r\n"), std::string::npos) << log;
  const std::size_t at = log.find("grandchild=");
  ASSERT_NE(at, std::string::npos) << log;
  UniqueHandle grandchild(
      OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, std::stoul(log.substr(at + 11))));
  ASSERT_TRUE(grandchild);
  EXPECT_EQ(WaitForSingleObject(grandchild.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "it still runs";
  TerminateProcess(grandchild.get(), 0);
  WaitForSingleObject(grandchild.get(), kPatience);
  EXPECT_GT(processThreadCount(), threadsBefore) << "the worker pauses";
}

TEST_F(Faults, ConfigurationFileHeldWithoutSharingEndsTheWorkerBeforeTheAgent) {
  ScopedAgentScript script("");
  {
    UniqueHandle lock = holdWithoutSharing(configFile());
    ASSERT_EQ(request(), 0);
    EXPECT_TRUE(workerEnded());
  }
  EXPECT_EQ(agentRuns(), 0u);
  EXPECT_FALSE(fileExists(logFile()));
}

TEST_F(Faults, LogFileHeldWithoutSharingEndsTheWorkerAfterTheRun) {
  ScopedAgentScript script("out:lost\\n");
  CreateDirectoryA(db.file("logFiles").c_str(), nullptr);
  CreateDirectoryA(db.file("logFiles\\plimoX.exe").c_str(), nullptr);
  {
    UniqueHandle lock = holdWithoutSharing(logFile());
    ASSERT_EQ(request(), 0);
    EXPECT_TRUE(workerEnded());
  }
  EXPECT_EQ(agentRuns(), 1u);
  EXPECT_EQ(readFile(logFile()), "");
}

TEST_F(Faults, ConfigurationPathThatIsAFolderEndsTheWorkerBeforeTheAgent) {
  ScopedAgentScript script("");
  ASSERT_TRUE(CreateDirectoryA(configFile().c_str(), nullptr));
  struct Remove {
    std::string dir;
    ~Remove() { RemoveDirectoryA(dir.c_str()); }
  } remove{configFile()};
  ASSERT_EQ(request(), 0);
  EXPECT_TRUE(workerEnded());
  EXPECT_EQ(agentRuns(), 0u);
}

TEST_F(Faults, LogPathThatIsAFolderEndsTheWorkerAfterTheRun) {
  ScopedAgentScript script("out:lost\\n");
  CreateDirectoryA(db.file("logFiles").c_str(), nullptr);
  CreateDirectoryA(db.file("logFiles\\plimoX.exe").c_str(), nullptr);
  ASSERT_TRUE(CreateDirectoryA(logFile().c_str(), nullptr));
  ASSERT_EQ(request(), 0);
  EXPECT_TRUE(workerEnded());
  EXPECT_EQ(agentRuns(), 1u);
  EXPECT_TRUE(GetFileAttributesA(logFile().c_str()) & FILE_ATTRIBUTE_DIRECTORY);
}

TEST_F(Faults, DoneDllAndFreeLibraryWhileTheWorkerTerminatesItsAgent) {
  UniqueHandle agent = hangingAgent();
  ASSERT_TRUE(agent);
  asServer(var)->Release();
  var = nullptr;
  dll->done();
  dll->unload();
  // The worker holds the module until it has ended; then it goes.
  EXPECT_TRUE(waitUntil([] { return !pluginLoaded(); }, kPatience));
  EXPECT_EQ(WaitForSingleObject(agent.get(), 0), WAIT_OBJECT_0) << "the agent ended before the module went";
  EXPECT_FALSE(fileExists(logFile()));
}

// A host's inheritable handles (its sockets, pipes and files) stay with the
// host: the agent holds none of them, yet its output reaches the log.
TEST_F(Faults, AgentHoldsNoInheritableHandleOfTheHost) {
  HostInheritableHandles hostHandles;
  ScopedAgentScript script(hostHandles.reportSteps() + ";console;out:logged\\n");
  ASSERT_EQ(request(), 0);
  ASSERT_TRUE(waitForWrittenFile(logFile(), kPatience));
  std::string expected;
  for (const std::string& line : hostHandles.notInheritedLines()) expected += line + "\r\n";
  expected += "console window=no\r\nconsole shared with=\r\nlogged\r\n";
  EXPECT_EQ(readFile(logFile()), expected);
  EXPECT_GT(processThreadCount(), threadsBefore) << "the worker pauses";
}
