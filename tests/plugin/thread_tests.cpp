// The worker against the agent stand-in plimoX.exe, which lies beside this
// program: the worker writes plimoX.xml here and starts plimoX.exe from here.
//
// Each pass's agent first signals "started" and waits for "go", so the test
// knows where the worker is: while an agent waits, the previous pass's log is
// complete and the script of the next pass can be set.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "plugin/configdoc.h"
#include "plugin/plimoxthread.h"
#include "support/agentstub.h"
#include "support/peimage.h"
#include "support/testfiles.h"

using namespace plugin;
using testing_support::AgentRun;
using testing_support::fileExists;
using testing_support::parseAgentRecord;
using testing_support::readFile;
using testing_support::ScopedEnvironmentVariable;

namespace {

constexpr DWORD kLongPause = 60000;
constexpr DWORD kPatience = 30000;

std::string uniqueName(const char* what) {
  static std::atomic<int> counter{0};
  return std::string("iplimox-test-") + what + "-" + std::to_string(GetCurrentProcessId()) + "-" +
         std::to_string(counter++);
}

// The two named events through which the test paces the agents.
class AgentPacing {
 public:
  AgentPacing()
      : startedName_(uniqueName("started")),
        goName_(uniqueName("go")),
        started_(CreateEventA(nullptr, FALSE, FALSE, startedName_.c_str())),
        go_(CreateEventA(nullptr, FALSE, FALSE, goName_.c_str())) {}

  // The script of the agents started from now on: wait for "go", then steps.
  void script(const std::string& steps) {
    std::string s = "signal:" + startedName_ + ";wait:" + goName_ + (steps.empty() ? "" : ";" + steps);
    SetEnvironmentVariableA("AGENTSTUB_SCRIPT", s.c_str());
  }
  // A script that runs at once, without pacing.
  static void unpaced(const std::string& steps) {
    SetEnvironmentVariableA("AGENTSTUB_SCRIPT", steps.c_str());
  }

  bool waitStarted(DWORD ms = kPatience) { return WaitForSingleObject(started_.get(), ms) == WAIT_OBJECT_0; }
  void go() { SetEvent(go_.get()); }

 private:
  std::string startedName_, goName_;
  platform::UniqueHandle started_, go_;
};

// Moves a file or folder out of the way and puts it back.
class SetAside {
 public:
  explicit SetAside(std::string path) : path_(std::move(path)), away_(path_ + ".away") {
    if (!MoveFileA(path_.c_str(), away_.c_str())) throw std::runtime_error("cannot move " + path_);
  }
  ~SetAside() { MoveFileA(away_.c_str(), path_.c_str()); }

 private:
  std::string path_, away_;
};

// Files the private save of plimoX.xml left beside it.
int leftBesideConfiguration(const std::string& confFile) {
  WIN32_FIND_DATAA found;
  HANDLE find = FindFirstFileA((confFile + ".*").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return 0;
  int count = 0;
  // "name.*" takes in "name" itself.
  do count += confFile.ends_with(std::string("\\") + found.cFileName) ? 0 : 1;
  while (FindNextFileA(find, &found));
  FindClose(find);
  return count;
}

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override { DeleteFileA(confFile.c_str()); }

  void TearDown() override {
    if (stop) {
      stop->killSelfAndChild();
      EXPECT_TRUE(waitEnded());
    }
    DeleteFileA(confFile.c_str());
  }

  platform::IXmlDocumentPtr config() {
    std::vector<std::string> answers = {dbFolder, dbFolder, "D:\\Arch", "token", "user", "pa&ss"};
    std::size_t next = 0;
    ConfigReaders readers{[&](const char*) { return answers.at(next++); },
                          [&](int32_t) { return answers.at(next++); }};
    return buildConfigDocument(readers);
  }

  void start(DWORD pauseMs = kLongPause, TPlimoXThread::BeforeStart beforeStart = nullptr) {
    stop = TPlimoXThread::CreateWithConfig(config(), pauseMs, beforeStart);
  }

  // Waits for the next agent, sets the steps of the agents after it and lets
  // it go on.
  bool nextPass(const std::string& nextSteps) {
    if (!agents.waitStarted()) return false;
    agents.script(nextSteps);
    agents.go();
    return true;
  }

  bool waitEnded(DWORD ms = kPatience) {
    return WaitForSingleObject(stop->threadHandle(), ms) == WAIT_OBJECT_0 && stop->ended();
  }

  std::vector<AgentRun> runs() const {
    return fileExists(recordFile) ? parseAgentRecord(readFile(recordFile)) : std::vector<AgentRun>{};
  }

  // Polls until the log holds exactly these bytes.
  bool waitForLog(const std::string& bytes, DWORD ms = kPatience) {
    return testing_support::waitForWrittenFile(logFile, ms,
                                               [&](const std::string& log) { return log == bytes; });
  }

  std::string expectedConfig() const {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<pluginConfig>\r\n\t<logsFile>" + logFile +
           "</logsFile>\r\n\t<configData>\r\n\t\t<ConfigFolder>" + dbFolder +
           "\\plimoX\\</ConfigFolder>\r\n\t\t<SourceFolder>D:\\Arch\\</SourceFolder>\r\n\t\t<UploadServer>"
           "\r\n\t\t\t<UploadAT>token</UploadAT>\r\n\t\t\t<Username>user</Username>\r\n\t\t\t<Password>"
           "pa&amp;ss</Password>\r\n\t\t</UploadServer>\r\n\t</configData>\r\n\t<selfPath>" +
           folder + "</selfPath>\r\n</pluginConfig>";
  }

  testing_support::ScratchFolder scratch;
  const std::string folder = hostExecutableFolder();
  const std::string confFile = folder + "plimoX.xml";
  const std::string agentFile = folder + "plimoX.exe";
  const std::string recordFile = scratch.file("record.txt");
  ScopedEnvironmentVariable recordVar{"AGENTSTUB_RECORD", recordFile};
  // Each pass sets the script anew; the scope restores what it was.
  ScopedEnvironmentVariable scriptVar{"AGENTSTUB_SCRIPT", ""};
  const std::string dbFolder = scratch.file("db");  // missing: the worker creates it
  const std::string logFile = dbFolder + "\\logFiles\\plimoX.exe\\00000000-latest-plimoX.log";
  AgentPacing agents;
  std::shared_ptr<WorkerStop> stop;
};

TEST_F(WorkerTest, RunsTheAgentWithItsConfigurationAgainAfterThePause) {
  constexpr DWORD kPause = 500;
  agents.script("out:one\\ntwo\\n");
  start(kPause);
  ASSERT_TRUE(agents.waitStarted());
  // Deleted while the first agent runs: the next pass writes it again.
  EXPECT_TRUE(DeleteFileA(confFile.c_str()));
  agents.script("exit:1");
  DWORD released = GetTickCount();
  agents.go();
  ASSERT_TRUE(agents.waitStarted());
  EXPECT_GE(GetTickCount() - released, kPause);
  agents.go();
  ASSERT_TRUE(waitEnded());

  const std::string cmdline = "\"" + agentFile + "\" configFile=\"" + confFile + "\" parentProcID=\"" +
                              std::to_string(GetCurrentProcessId()) + "\"";
  auto all = runs();
  ASSERT_EQ(all.size(), 2u);
  for (const auto& run : all) {
    EXPECT_EQ(run.commandLine, cmdline);
    EXPECT_EQ(run.config, expectedConfig());
  }
  EXPECT_EQ(readFile(confFile), expectedConfig());
  // The second run's exit code 1 ended the worker; the log is the first run's.
  EXPECT_EQ(readFile(logFile), "one\r\ntwo\r\n");
}

TEST_F(WorkerTest, LogHoldsEachRunsOutputWithCrLfLineEnds) {
  struct Case {
    std::string script, log;
  };
  const std::vector<Case> cases = {
      {"out:a\\nb\\n", "a\r\nb\r\n"},
      {"out:a\\r\\nb", "a\r\nb\r\n"},
      {"out:10%\\r20%\\rdone\\n", "done\r\n"},
      {"out:n\\0l\\nz\\n", std::string("n\0l\r\nz\r\n", 8)},
      {"", ""},
      {"out:\\n\\n", "\r\n\r\n"},
      {"out:\\xE9\\xFF\\x01\\n", "\xE9\xFF\x01\r\n"},
      {"out:out \\;;err:err\\n", "out ;err\r\n"},
  };
  agents.script(cases[0].script);
  start(10);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(agents.waitStarted()) << i;
    if (i > 0) {
      EXPECT_EQ(readFile(logFile), cases[i - 1].log) << cases[i - 1].script;
    }
    agents.script(i + 1 < cases.size() ? cases[i + 1].script : "exit:5");
    agents.go();
  }
  ASSERT_TRUE(agents.waitStarted());
  EXPECT_EQ(readFile(logFile), cases.back().log);
  agents.go();
  ASSERT_TRUE(waitEnded());
  EXPECT_EQ(runs().size(), cases.size() + 1);
}

TEST_F(WorkerTest, ErrorLineEndsTheWorkerAndKeepsThePreviousLog) {
  agents.script("out:good\\n");
  start(10);
  ASSERT_TRUE(nextPass("out:[1] [ERR] upload failed\\n"));
  ASSERT_TRUE(nextPass("out:never\\n"));
  ASSERT_TRUE(waitEnded());
  EXPECT_EQ(readFile(logFile), "good\r\n");
  EXPECT_EQ(runs().size(), 2u);
}

TEST_F(WorkerTest, MissingAgentEndsTheWorkerAfterWritingTheConfiguration) {
  SetAside away(agentFile);
  start();
  ASSERT_TRUE(waitEnded());
  EXPECT_EQ(readFile(confFile), expectedConfig());
  EXPECT_FALSE(fileExists(logFile));

  // A stop request after the end touches nothing.
  stop->killSelfAndChild();
  EXPECT_FALSE(stop->Terminated());
  EXPECT_EQ(WaitForSingleObject(stop->abortEvent().handle(), 0), (DWORD)WAIT_TIMEOUT);
}

TEST_F(WorkerTest, ConfigurationThatCannotBeWrittenEndsTheWorkerBeforeTheAgent) {
  struct Obstacle {
    const char* name;
    std::function<platform::UniqueHandle(const std::string&)> put;
  };
  const std::vector<Obstacle> obstacles = {
      {"held open without sharing", testing_support::holdWithoutSharing},
      {"a folder in its place",
       [](const std::string& path) {
         CreateDirectoryA(path.c_str(), nullptr);
         return platform::UniqueHandle();
       }},
  };
  AgentPacing::unpaced("out:x\\n");
  for (const auto& obstacle : obstacles) {
    auto held = obstacle.put(confFile);
    start();
    EXPECT_TRUE(waitEnded()) << obstacle.name;
    EXPECT_TRUE(runs().empty()) << obstacle.name;
    EXPECT_FALSE(fileExists(logFile)) << obstacle.name;
    EXPECT_EQ(leftBesideConfiguration(confFile), 0) << obstacle.name;
    held.reset();
    DeleteFileA(confFile.c_str());
    RemoveDirectoryA(confFile.c_str());
    stop.reset();
  }
}

TEST_F(WorkerTest, LogThatCannotBeWrittenEndsTheWorkerAfterOneRun) {
  const std::string logFolder = dbFolder + "\\logFiles\\plimoX.exe";
  struct Obstacle {
    const char* name;
    std::function<platform::UniqueHandle()> put;
  };
  auto makeLogFolder = [&] {
    CreateDirectoryA(dbFolder.c_str(), nullptr);
    CreateDirectoryA((dbFolder + "\\logFiles").c_str(), nullptr);
    CreateDirectoryA(logFolder.c_str(), nullptr);
  };
  const std::vector<Obstacle> obstacles = {
      {"log held open without sharing",
       [&] {
         makeLogFolder();
         return testing_support::holdWithoutSharing(logFile);
       }},
      {"a folder in place of the log",
       [&] {
         makeLogFolder();
         CreateDirectoryA(logFile.c_str(), nullptr);
         return platform::UniqueHandle();
       }},
      {"a file in place of the log folder",
       [&] {
         CreateDirectoryA(dbFolder.c_str(), nullptr);
         testing_support::writeFile(dbFolder + "\\logFiles", "not a folder");
         return platform::UniqueHandle();
       }},
  };
  AgentPacing::unpaced("out:lost\\n");
  for (const auto& obstacle : obstacles) {
    auto held = obstacle.put();
    start();
    EXPECT_TRUE(waitEnded()) << obstacle.name;
    EXPECT_EQ(runs().size(), 1u) << obstacle.name;
    held.reset();
    if (fileExists(logFile) && !(GetFileAttributesA(logFile.c_str()) & FILE_ATTRIBUTE_DIRECTORY)) {
      EXPECT_EQ(readFile(logFile), "") << obstacle.name;
    }
    testing_support::removeTree(dbFolder);
    DeleteFileA(recordFile.c_str());
    stop.reset();
  }
}

TEST_F(WorkerTest, StopBeforeTheBodyBeginsWritesNothing) {
  AgentPacing::unpaced("out:x\\n");
  start(kLongPause, [](WorkerStop& s) noexcept { s.killSelfAndChild(); });
  ASSERT_TRUE(waitEnded());
  EXPECT_TRUE(stop->Terminated());
  EXPECT_FALSE(fileExists(confFile));
  EXPECT_TRUE(runs().empty());
}

TEST_F(WorkerTest, StopDuringThePauseEndsAtOnceWithoutAnotherRun) {
  AgentPacing::unpaced("out:done\\n");
  start(kLongPause);
  ASSERT_TRUE(waitForLog("done\r\n"));
  Sleep(200);  // into the pause
  DWORD asked = GetTickCount();
  stop->killSelfAndChild();
  ASSERT_TRUE(waitEnded()) << "not before the pause would have ended";
  std::printf("worker ended %lu ms after the stop request during the pause\n", GetTickCount() - asked);
  EXPECT_EQ(runs().size(), 1u);
}

TEST_F(WorkerTest, StopWhileTheAgentRunsTerminatesItAndKeepsThePreviousLog) {
  agents.script("out:first\\n");
  start(10);
  ASSERT_TRUE(nextPass("out:second\\n;hang"));
  ASSERT_TRUE(nextPass(""));  // it prints, then hangs
  Sleep(200);
  DWORD asked = GetTickCount();
  stop->killSelfAndChild();
  ASSERT_TRUE(waitEnded());
  std::printf("worker ended %lu ms after the stop request while the agent ran\n", GetTickCount() - asked);
  EXPECT_EQ(readFile(logFile), "first\r\n");
  EXPECT_EQ(runs().size(), 2u);
}

ULONGLONG cpuTime(HANDLE thread) {
  FILETIME created, exited, kernel, user;
  if (!GetThreadTimes(thread, &created, &exited, &kernel, &user)) return ~0ull;
  auto value = [](FILETIME t) { return (ULONGLONG(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
  return value(kernel) + value(user);
}

// Counts the waits and sleeps that one thread begins, by redirecting this
// program's imports of the kernel's wait functions (the worker's code is
// linked into this program). Wine keeps no context-switch counts, so this
// is how a wake-up is seen.
namespace waits {
std::atomic<DWORD> watched{0};
std::atomic<int> begun{0};
std::atomic<int> inside{0};
// Waits as long as a pause between two tries on a busy file, and the stop
// request that the first one makes.
std::atomic<int> busyFilePauses{0};
std::atomic<plugin::WorkerStop*> stopAtBusyFilePause{nullptr};
// Counts one wait of the watched thread while it lasts.
struct Counted {
  bool mine = GetCurrentThreadId() == watched.load();
  explicit Counted(DWORD ms) {
    if (!mine) return;
    ++begun, ++inside;
    if (ms != platform::kBusyFileRetryDelayMs) return;
    ++busyFilePauses;
    if (auto* stop = stopAtBusyFilePause.exchange(nullptr)) stop->killSelfAndChild();
  }
  ~Counted() {
    if (mine) --inside;
  }
};
decltype(&::Sleep) realSleep;
decltype(&::SleepEx) realSleepEx;
decltype(&::WaitForSingleObject) realWaitOne;
decltype(&::WaitForSingleObjectEx) realWaitOneEx;
decltype(&::WaitForMultipleObjects) realWaitMany;
decltype(&::WaitForMultipleObjectsEx) realWaitManyEx;
void WINAPI sleep(DWORD ms) {
  Counted c(ms);
  realSleep(ms);
}
DWORD WINAPI sleepEx(DWORD ms, BOOL a) {
  Counted c(ms);
  return realSleepEx(ms, a);
}
DWORD WINAPI waitOne(HANDLE h, DWORD ms) {
  Counted c(ms);
  return realWaitOne(h, ms);
}
DWORD WINAPI waitOneEx(HANDLE h, DWORD ms, BOOL a) {
  Counted c(ms);
  return realWaitOneEx(h, ms, a);
}
DWORD WINAPI waitMany(DWORD n, const HANDLE* h, BOOL all, DWORD ms) {
  Counted c(ms);
  return realWaitMany(n, h, all, ms);
}
DWORD WINAPI waitManyEx(DWORD n, const HANDLE* h, BOOL all, DWORD ms, BOOL a) {
  Counted c(ms);
  return realWaitManyEx(n, h, all, ms, a);
}

// Replaces every import of the named kernel32 functions; answers how many.
int redirectImports() {
  HMODULE kernel = GetModuleHandleA("kernel32.dll");
  struct Hook {
    const char* name;
    void* replacement;
    void** real;
  } hooks[] = {
      {"Sleep", reinterpret_cast<void*>(&sleep), reinterpret_cast<void**>(&realSleep)},
      {"SleepEx", reinterpret_cast<void*>(&sleepEx), reinterpret_cast<void**>(&realSleepEx)},
      {"WaitForSingleObject", reinterpret_cast<void*>(&waitOne), reinterpret_cast<void**>(&realWaitOne)},
      {"WaitForSingleObjectEx", reinterpret_cast<void*>(&waitOneEx),
       reinterpret_cast<void**>(&realWaitOneEx)},
      {"WaitForMultipleObjects", reinterpret_cast<void*>(&waitMany), reinterpret_cast<void**>(&realWaitMany)},
      {"WaitForMultipleObjectsEx", reinterpret_cast<void*>(&waitManyEx),
       reinterpret_cast<void**>(&realWaitManyEx)},
  };
  for (auto& h : hooks) *h.real = reinterpret_cast<void*>(GetProcAddress(kernel, h.name));
  int redirected = 0;
  for (const auto& import : testing_support::PeImage(GetModuleHandleA(nullptr)).imports()) {
    for (auto& h : hooks) {
      if (*import.slot != *h.real) continue;
      testing_support::writeImportSlot(import.slot, h.replacement);
      ++redirected;
    }
  }
  return redirected;
}
// Once for the program: the slots then hold our functions.
int redirectOnce() {
  static const int redirected = redirectImports();
  return redirected;
}
}  // namespace waits

TEST_F(WorkerTest, ThePauseIsOneWaitWithoutProcessorTime) {
  ASSERT_GT(waits::redirectOnce(), 0);
  // Bracketed, so that the first pass runs the regular expression on every
  // line and takes processor time that the thread times can show.
  const std::string line = "[t] [x] some output line that the worker splits and writes";
  AgentPacing::unpaced("repeat:20000:" + line + "\\n");
  start(kLongPause, [](WorkerStop& s) noexcept {
    waits::begun = 0;
    waits::watched = GetThreadId(s.threadHandle());
  });
  std::string log;
  for (int i = 0; i < 20000; ++i) log += line + "\r\n";
  ASSERT_TRUE(waitForLog(log));
  for (DWORD waited = 0; waits::inside == 0 && waited < kPatience; waited += 10) Sleep(10);
  ASSERT_EQ(waits::inside, 1) << "the worker does not pause";
  const int waitsBefore = waits::begun;
  const ULONGLONG cpuBefore = cpuTime(stop->threadHandle());
  Sleep(2000);
  const int waitsDuring = waits::begun - waitsBefore;
  const ULONGLONG cpuDuring = cpuTime(stop->threadHandle()) - cpuBefore;
  waits::watched = 0;
  ASSERT_NE(cpuBefore, ~0ull);
  std::printf(
      "worker: %d waits begun and %.1f ms processor time in the first pass; during a 2 s pause %d "
      "waits begun, %.3f ms processor time\n",
      waitsBefore, cpuBefore / 1e4, waitsDuring, cpuDuring / 1e4);
  EXPECT_GE(waitsBefore, 1);  // the counting works: the pause itself is one
  EXPECT_EQ(waitsDuring, 0);
  EXPECT_GT(cpuBefore, 0u) << "thread times not available";
  EXPECT_LT(cpuDuring, 20 * 10000u);  // 20 ms in 100 ns units
  EXPECT_EQ(runs().size(), 1u);
}

TEST_F(WorkerTest, StopDuringTheWaitForABusyFileEndsTheWorkerThere) {
  ASSERT_GT(waits::redirectOnce(), 0);
  struct Case {
    const char* name;
    std::string held;
    std::size_t runs;
  };
  const std::vector<Case> cases = {{"configuration", confFile, 0}, {"log", logFile, 1}};
  for (const auto& c : cases) {
    testing_support::removeTree(dbFolder);
    CreateDirectoryA(dbFolder.c_str(), nullptr);
    CreateDirectoryA((dbFolder + "\\logFiles").c_str(), nullptr);
    CreateDirectoryA((dbFolder + "\\logFiles\\plimoX.exe").c_str(), nullptr);
    DeleteFileA(recordFile.c_str());
    // Held for good: only the stop can end the waits.
    auto held = testing_support::holdWithoutSharing(c.held);
    AgentPacing::unpaced("out:x\\n");
    waits::busyFilePauses = 0;
    start(kLongPause, [](WorkerStop& s) noexcept {
      waits::watched = GetThreadId(s.threadHandle());
      waits::stopAtBusyFilePause = &s;
    });
    ASSERT_TRUE(waitEnded()) << c.name;
    waits::watched = 0;
    waits::stopAtBusyFilePause = nullptr;
    EXPECT_TRUE(stop->Terminated()) << c.name << ": the stop was never asked";
    EXPECT_EQ(waits::busyFilePauses, 1) << c.name << ": the waits went on after the stop";
    EXPECT_EQ(runs().size(), c.runs) << c.name;
    EXPECT_EQ(leftBesideConfiguration(confFile), 0) << c.name;
    held.reset();
    stop.reset();
  }
}

}  // namespace
