#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "platform/execute.h"
#include "platform/outputchannel.h"
#include "support/agentstub.h"
#include "support/childwatch.h"
#include "support/peimage.h"
#include "support/testfiles.h"

using platform::Execute;
using platform::kAbortExitCode;
using platform::kExecuteFailed;
using platform::TJclEvent;
using testing_support::agentStubPath;
using testing_support::ScopedAgentScript;
using Lines = std::vector<std::string>;

namespace {

std::string stubCommand() { return "\"" + agentStubPath() + "\""; }

// Runs the stand-in with script, collecting its lines; onLine sees each one.
struct StubRun {
  Lines lines;
  uint32_t code = 0;
};

StubRun runStub(const std::string& script, const std::function<void(const std::string&)>& onLine = nullptr) {
  ScopedAgentScript env(script);
  StubRun run;
  run.code = Execute(stubCommand(), [&](std::string_view line) {
    run.lines.emplace_back(line);
    if (onLine) onLine(run.lines.back());
  });
  return run;
}

bool signalled(const TJclEvent& e) { return WaitForSingleObject(e.handle(), 0) == WAIT_OBJECT_0; }

}  // namespace

TEST(Execute, LinesArriveAsTheChildWritesThem) {
  struct {
    const char* name;
    std::string script;
    Lines expected;
  } cases[] = {
      {"standard output and error merged in order", "out:1\\n;err:2\\n;out:3\\n;err:4", {"1", "2", "3", "4"}},
      {"CR LF and LF", "out:a\\r\\nb\\n", {"a", "b"}},
      {"lone CR drops a line", "out:a\\rb\\n", {"b"}},
      {"empty lines", "out:\\n\\r\\n", {"", ""}},
      {"rest without line end", "out:a\\ntail", {"a", "tail"}},
      {"rest ending with CR dropped", "out:a\\ntail\\r", {"a"}},
      {"CR LF split across writes", "out:a\\r;sleep:50;out:\\nb", {"a", "b"}},
      {"NUL inside a line", "out:a\\0b\\nc", {std::string("a\0b", 3), "c"}},
      {"no output", "", {}},
  };
  for (const auto& c : cases) {
    StubRun run = runStub(c.script);
    EXPECT_EQ(run.code, 0u) << c.name;
    EXPECT_EQ(run.lines, c.expected) << c.name;
  }
}

TEST(Execute, ExitCodesAsUnsigned) {
  for (uint32_t code : {0u, 3u, 1223u, 3221225477u, 4294967295u})
    EXPECT_EQ(runStub("exit:" + std::to_string(code)).code, code);
  EXPECT_EQ(runStub("out:before\\n;crash").code, 3221225477u);
}

TEST(Execute, FailedStartKeepsTheSystemError) {
  testing_support::ScratchFolder dir;
  SetLastError(0);
  uint32_t code = Execute("\"" + dir.file("missing.exe") + "\" x", [](std::string_view) { FAIL(); });
  DWORD err = GetLastError();
  EXPECT_EQ(code, kExecuteFailed);
  EXPECT_EQ(err, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

namespace {
// Makes this program's first CreateProcessA fail as a passing failure would
// (out of resources), lets later ones through, and counts them all.
class FailFirstStart {
 public:
  FailFirstStart() {
    for (const auto& import : testing_support::PeImage(GetModuleHandleA(nullptr)).imports())
      if (lstrcmpiA(import.dll.c_str(), "KERNEL32.dll") == 0 && import.function == "CreateProcessA")
        slot_ = import.slot;
    if (slot_ == nullptr) throw std::runtime_error("CreateProcessA is not imported");
    real_ = reinterpret_cast<CreateFn>(*slot_);
    calls_ = 0;
    testing_support::writeImportSlot(slot_, reinterpret_cast<void*>(&spy));
  }
  ~FailFirstStart() { testing_support::writeImportSlot(slot_, reinterpret_cast<void*>(real_)); }
  FailFirstStart(const FailFirstStart&) = delete;
  FailFirstStart& operator=(const FailFirstStart&) = delete;

  static int calls() { return calls_; }

 private:
  using CreateFn = decltype(&CreateProcessA);
  static BOOL WINAPI spy(LPCSTR app, LPSTR cmd, LPSECURITY_ATTRIBUTES pa, LPSECURITY_ATTRIBUTES ta,
                         BOOL inherit, DWORD flags, LPVOID env, LPCSTR dir, LPSTARTUPINFOA si,
                         LPPROCESS_INFORMATION pi) {
    if (calls_++ == 0) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return FALSE;
    }
    return real_(app, cmd, pa, ta, inherit, flags, env, dir, si, pi);
  }
  void** slot_ = nullptr;
  static inline CreateFn real_ = nullptr;
  static inline int calls_ = 0;
};
}  // namespace

// A start that fails is the run's failure: it is not tried again without
// the handle list, which would hand the child every inheritable handle.
TEST(Execute, FailedStartIsNotRepeatedWithoutTheHandleList) {
  ScopedAgentScript env("out:started");
  Lines lines;
  uint32_t code = 0;
  DWORD err = 0;
  {
    FailFirstStart failing;
    SetLastError(0);
    code = Execute(stubCommand(), [&](std::string_view l) { lines.emplace_back(l); });
    err = GetLastError();
    EXPECT_EQ(FailFirstStart::calls(), 1);
  }
  EXPECT_EQ(code, kExecuteFailed);
  EXPECT_EQ(err, static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(lines, Lines{});
}

TEST(Execute, RawOutputHandsOnTheBytes) {
  ScopedAgentScript env("out:a\\r\\n;err:b\\r;out:\\0c");
  std::string bytes;
  EXPECT_EQ(Execute(
                stubCommand(), [&](std::string_view chunk) { bytes += chunk; }, true),
            0u);
  EXPECT_EQ(bytes, std::string("a\r\nb\r\0c", 7));
}

TEST(Execute, AbortEventTerminatesTheRunningChild) {
  TJclEvent abort;
  ScopedAgentScript env("out:one\\n;out:ready\\n;hang");
  Lines lines;
  uint32_t code = Execute(stubCommand(), abort, [&](std::string_view line) {
    lines.emplace_back(line);
    if (line == "ready") abort.SetEvent();
  });
  EXPECT_EQ(code, kAbortExitCode);
  EXPECT_EQ(lines, (Lines{"one", "ready"}));
  EXPECT_FALSE(signalled(abort));
}

TEST(Execute, AbortAlreadySignalledEndsTheRunAtOnceAndIsConsumed) {
  TJclEvent abort;
  abort.SetEvent();
  ScopedAgentScript env("hang");
  EXPECT_EQ(Execute(stubCommand(), abort, [](std::string_view) {}), kAbortExitCode);
  EXPECT_FALSE(signalled(abort));
}

TEST(Execute, ChildEndBeatsAnAbortReadyAtTheSameMoment) {
  TJclEvent abort;
  ChildWatch watch;
  // The child ends only after its line has reached the callback.
  const std::string name = "iplimox-test-release-" + std::to_string(GetCurrentProcessId());
  platform::UniqueHandle release(CreateEventA(nullptr, FALSE, FALSE, name.c_str()));
  ScopedAgentScript env("pid;out:bye\\n;wait:" + name + ";exit:7");
  uint32_t code = Execute(stubCommand(), abort, [&](std::string_view line) {
    watch.see(std::string(line));
    if (line == "bye") {
      SetEvent(release.get());
      ASSERT_TRUE(watch.childEnded(60000));
      // Both are ready when the runner next waits.
      abort.SetEvent();
    }
  });
  EXPECT_EQ(code, 7u);
  // The end was taken, so the abort signal is still there for the caller.
  EXPECT_TRUE(signalled(abort));
}

TEST(Execute, AbortFlagTerminatesTheChild) {
  std::atomic<bool> abort{false};
  ScopedAgentScript env("out:ready\\n;hang");
  uint32_t code = Execute(
      stubCommand(),
      [&](std::string_view line) {
        if (line == "ready") abort = true;
      },
      false, &abort);
  EXPECT_EQ(code, kAbortExitCode);

  // Set before the start, with a child that prints nothing.
  ScopedAgentScript quiet("hang");
  EXPECT_EQ(Execute(
                stubCommand(), [](std::string_view) {}, false, &abort),
            kAbortExitCode);
}

TEST(Execute, FlagFormWithoutFlagRunsToTheEnd) {
  ScopedAgentScript env("sleep:200;out:done;exit:5");
  Lines lines;
  EXPECT_EQ(Execute(stubCommand(), [&](std::string_view l) { lines.emplace_back(l); }), 5u);
  EXPECT_EQ(lines, Lines{"done"});
}

namespace {
struct HandlerFailure {
  int id;
};
}  // namespace

TEST(Execute, CallbackExceptionTerminatesTheChildAndPassesUnchanged) {
  TJclEvent abort;
  ChildWatch watch;
  ScopedAgentScript env("pid;out:ready\\n;hang");
  try {
    Execute(stubCommand(), abort, [&](std::string_view line) {
      watch.see(std::string(line));
      if (line == "ready") throw HandlerFailure{42};
    });
    FAIL() << "no exception";
  } catch (const HandlerFailure& f) {
    EXPECT_EQ(f.id, 42);
  }
  ASSERT_TRUE(watch.sawChild());
  EXPECT_TRUE(watch.childEnded());  // already, not after a wait
  EXPECT_EQ(watch.childExitCode(), kAbortExitCode);
}

// The grandchild holds the channel's write end open long after the child has
// ended; the run must not wait for it.
TEST(Execute, GrandchildHoldingTheChannelDoesNotHoldTheRun) {
  ChildWatch watch;
  auto started = std::chrono::steady_clock::now();
  StubRun run =
      runStub("out:a\\n;grandchild:600000;out:b\\nlast", [&](const std::string& l) { watch.see(l); });
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(run.code, 0u);
  ASSERT_EQ(run.lines.size(), 4u);
  EXPECT_EQ(run.lines[0], "a");
  EXPECT_EQ(run.lines[1].rfind("grandchild=", 0), 0u);
  EXPECT_EQ(run.lines[2], "b");
  EXPECT_EQ(run.lines[3], "last");
  EXPECT_EQ(watch.grandchildren(), 1u);
  EXPECT_LT(took, std::chrono::seconds(120));
}

TEST(Execute, HundredMegabytesWithoutPause) {
  const std::string line(99, 'x');
  std::size_t lines = 0, bytes = 0;
  bool same = true;
  ScopedAgentScript env("repeat:1000000:" + line + "\\n;err:end");
  uint32_t code = Execute(stubCommand(), [&](std::string_view l) {
    ++lines;
    bytes += l.size();
    same = same && (l == line || l == "end");
  });
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(lines, 1000001u);
  EXPECT_EQ(bytes, 99000003u);
  EXPECT_TRUE(same);
}

// Runs on several threads at once, beside one whose child runs long, do not
// hold each other up.
TEST(Execute, RunsOnSeveralThreadsAreIndependent) {
  TJclEvent stopLong;
  TJclEvent longStarted;
  uint32_t longCode = 0;
  ScopedAgentScript longScript("out:ready\\n;hang");
  std::thread longRun([&] {
    longCode = Execute(stubCommand(), stopLong, [&](std::string_view line) {
      if (line == "ready") longStarted.SetEvent();
    });
  });
  ASSERT_EQ(WaitForSingleObject(longStarted.handle(), 120000), WAIT_OBJECT_0);

  ScopedAgentScript shortScript("cmdline");
  std::vector<std::thread> shortRuns;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    shortRuns.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        std::string tag = std::to_string(t) + "-" + std::to_string(i);
        Lines lines;
        uint32_t code =
            Execute(stubCommand() + " " + tag, [&](std::string_view l) { lines.emplace_back(l); });
        if (code == 0 && lines.size() == 1 && lines[0] == stubCommand() + " " + tag) ++good;
      }
    });
  }
  for (auto& t : shortRuns) t.join();
  stopLong.SetEvent();
  longRun.join();
  EXPECT_EQ(good.load(), 20);
  EXPECT_EQ(longCode, kAbortExitCode);
}

// The child gets its output channel and, when it can be handed on, standard
// input; no other inheritable handle of this process.
TEST(Execute, ChildInheritsNoOtherHandleOfThisProcess) {
  testing_support::HostInheritableHandles host;
  StubRun run = runStub(host.reportSteps() + ";out:still heard");
  EXPECT_EQ(run.code, 0u);
  Lines expected = host.notInheritedLines();
  expected.push_back("still heard");
  EXPECT_EQ(run.lines, expected);
}

namespace {
// This process's standard input for the scope.
class ScopedStandardInput {
 public:
  explicit ScopedStandardInput(HANDLE h) : previous_(GetStdHandle(STD_INPUT_HANDLE)) {
    SetStdHandle(STD_INPUT_HANDLE, h);
  }
  ~ScopedStandardInput() { SetStdHandle(STD_INPUT_HANDLE, previous_); }
  ScopedStandardInput(const ScopedStandardInput&) = delete;
  ScopedStandardInput& operator=(const ScopedStandardInput&) = delete;

 private:
  HANDLE previous_;
};

// A pipe that holds text and has no writer left; its read end is inheritable
// or not.
struct FilledPipe {
  platform::UniqueHandle read;
  FilledPipe(const std::string& text, bool inheritable) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, inheritable};
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, &sa, 0)) throw std::runtime_error("cannot make a pipe");
    read.reset(r);
    platform::UniqueHandle write(w);
    SetHandleInformation(w, HANDLE_FLAG_INHERIT, 0);
    DWORD done = 0;
    WriteFile(w, text.data(), static_cast<DWORD>(text.size()), &done, nullptr);
  }
};
}  // namespace

// Whatever this process has as standard input, the child starts; it reads
// the host's standard input when that can be inherited.
TEST(Execute, StandardInputIsHandedOnWhenInheritable) {
  FilledPipe inheritable("typed", true), private_("unseen", false);
  struct {
    const char* name;
    HANDLE input;
    std::string expected;
  } cases[] = {
      {"inheritable pipe", inheritable.read.get(), "stdin=typed"},
      {"pipe that is not inheritable", private_.read.get(), "stdin none"},
      {"none", nullptr, "stdin none"},
      {"INVALID_HANDLE_VALUE", INVALID_HANDLE_VALUE, "stdin none"},
      {"console pseudo-handle value", reinterpret_cast<HANDLE>(3), "stdin none"},
  };
  for (const auto& c : cases) {
    StubRun run;
    {
      ScopedStandardInput input(c.input);
      run = runStub("stdin;out:started");
    }
    EXPECT_EQ(run.code, 0u) << c.name;
    EXPECT_EQ(run.lines, (Lines{c.expected, "started"})) << c.name;
  }
}

namespace {
// A new console of this process's own for the scope; the process has none
// afterwards.
class ScopedConsole {
 public:
  ScopedConsole() {
    FreeConsole();
    if (!AllocConsole()) throw std::runtime_error("cannot make a console");
  }
  ~ScopedConsole() { FreeConsole(); }
  ScopedConsole(const ScopedConsole&) = delete;
  ScopedConsole& operator=(const ScopedConsole&) = delete;
};
}  // namespace

// The child neither shows a console window nor shares this process's console
// (whose Ctrl+C and close would reach it).
TEST(Execute, ChildHasNoConsoleWindowAndNoConsoleOfOurs) {
  const Lines expected{"console window=no", "console shared with="};
  {
    ScopedConsole console;
    EXPECT_EQ(runStub("console").lines, expected) << "this process with a console";
  }
  EXPECT_EQ(runStub("console").lines, expected) << "this process without a console";
}

namespace {
// The name of the channel that the child's standard output is, as the
// child sees it: "\iplimox-output-<process>-<serial>-...".
std::string channelName() {
  StubRun run = runStub("stdoutname");
  if (run.lines.size() != 1 || run.lines[0].rfind("stdout=\\iplimox-output-", 0) != 0)
    throw std::runtime_error("no channel name");
  return run.lines[0].substr(8);
}

// The parts of a name between its dashes.
std::vector<std::string> dashParts(const std::string& name) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t dash; (dash = name.find('-', start)) != std::string::npos; start = dash + 1)
    parts.push_back(name.substr(start, dash - start));
  parts.push_back(name.substr(start));
  return parts;
}
}  // namespace

// Another program that creates the channel's pipe first, under the name that
// the process id, the run's serial number and the tick count make, does not
// stop the start.
TEST(Execute, ChannelNameCannotBeTakenFirst) {
  // Taking the names takes long on a loaded machine: the window of ticks
  // grows until the run's own name lies inside it.
  bool shown = false;
  for (DWORD window = 3000; window <= 48000 && !shown; window *= 2) {
    const std::vector<std::string> parts = dashParts(channelName());
    ASSERT_GE(parts.size(), 5u);
    const std::string serial = std::to_string(std::stoul(parts[3]) + 1);
    const std::string next = "\\\\.\\pipe\\iplimox-output-" + parts[2] + "-" + serial + "-";
    std::vector<platform::UniqueHandle> taken;
    const DWORD from = GetTickCount();
    for (DWORD tick = from; tick < from + window; ++tick) {
      taken.emplace_back(CreateNamedPipeA((next + std::to_string(tick)).c_str(), PIPE_ACCESS_INBOUND,
                                          PIPE_TYPE_BYTE, 1, 0, 0, 0, nullptr));
      ASSERT_TRUE(taken.back());
    }
    StubRun run = runStub("stdoutname;out:started");
    EXPECT_EQ(run.code, 0u);
    ASSERT_EQ(run.lines.size(), 2u);
    EXPECT_EQ(run.lines[1], "started");
    const std::vector<std::string> used = dashParts(run.lines[0].substr(8));
    ASSERT_GE(used.size(), 5u) << run.lines[0];
    ASSERT_EQ(used[3], serial) << run.lines[0];
    shown = std::stoul(used[4]) - from < window;
  }
  EXPECT_TRUE(shown) << "the run's tick never lay among the names taken";
}

// The name ends with a random part: 64 bits, new for every channel.
TEST(Execute, ChannelNameEndsWithARandomPart) {
  std::vector<std::string> randomParts;
  for (int i = 0; i < 3; ++i) {
    const std::vector<std::string> parts = dashParts(channelName());
    ASSERT_EQ(parts.size(), 6u);
    ASSERT_EQ(parts[5].size(), 16u) << parts[5];
    EXPECT_EQ(parts[5].find_first_not_of("0123456789abcdef"), std::string::npos) << parts[5];
    for (const std::string& earlier : randomParts) EXPECT_NE(parts[5], earlier);
    randomParts.push_back(parts[5]);
  }
}

namespace {
struct Flooding {};
}  // namespace

// A child that writes faster than the callback takes its lines has output
// waiting at every pass: the abort must still end it within a chunk or two,
// rather than the flood running on. The callback is slow on purpose (a
// sleep per line while the child lives), so the reader always runs ahead.
TEST(Execute, AbortEndsAChildThatFloodsASlowReader) {
  constexpr std::size_t kLineBytes = 1000;  // with its LF
  // Lines of a few chunks: more than the runner may hand on after the abort
  // (the chunk under way and one more), far less than a flood that runs on.
  constexpr std::size_t kFewChunks = 4 * platform::kChannelReadSize / kLineBytes;
  struct {
    const char* name;
    bool useEvent;
  } cases[] = {{"abort event", true}, {"abort flag", false}};
  for (const auto& c : cases) {
    TJclEvent abortEvent;
    std::atomic<bool> abortFlag{false};
    ChildWatch watch;
    ScopedAgentScript env("pid;forever:" + std::string(kLineBytes - 1, 'x') + "\\n");
    bool aborted = false;
    std::size_t linesWhileAlive = 0;
    const auto onLine = [&](std::string_view line) {
      watch.see(std::string(line));
      if (line.rfind("pid=", 0) == 0) return;
      // The abort comes with the flood's first line, in a chunk of the flood.
      if (!aborted) {
        aborted = true;
        if (c.useEvent)
          abortEvent.SetEvent();
        else
          abortFlag = true;
      }
      if (watch.childEnded()) return;  // the rest of the channel, after the end
      if (++linesWhileAlive > kFewChunks) throw Flooding{};
      Sleep(1);
    };
    uint32_t code = 0;
    try {
      code = c.useEvent ? Execute(stubCommand(), abortEvent, onLine)
                        : Execute(stubCommand(), onLine, false, &abortFlag);
    } catch (const Flooding&) {
      ADD_FAILURE() << c.name << ": the child still ran " << linesWhileAlive << " lines after the abort";
      continue;
    }
    EXPECT_EQ(code, kAbortExitCode) << c.name;
    ASSERT_TRUE(watch.sawChild()) << c.name;
    EXPECT_TRUE(watch.childEnded()) << c.name;
    EXPECT_EQ(watch.childExitCode(), kAbortExitCode) << c.name;
  }
}

// The line being cut is asked for before it grows, so a caller can bound it;
// its exception ends the run as a line callback's does. Where the output is
// split into pieces is the system's affair: only what holds for any split is
// asserted.
TEST(Execute, PendingLineIsReportedAndMayEndTheRun) {
  {
    ScopedAgentScript env("out:abc;sleep:50;out:def\\n");
    std::vector<std::size_t> pending;
    TJclEvent abort;
    Lines lines;
    EXPECT_EQ(Execute(
                  stubCommand(), abort, [&](std::string_view l) { lines.emplace_back(l); }, false,
                  platform::TJclProcessPriority::ppNormal,
                  [&](std::size_t n) {
                    pending.push_back(n);
                    return n;
                  }),
              0u);
    EXPECT_EQ(lines, Lines{"abcdef"});
    for (std::size_t n : pending) EXPECT_TRUE(n >= 1 && n <= 6) << n;
  }
  ChildWatch watch;
  ScopedAgentScript env("pid;forever:x");
  TJclEvent abort;
  try {
    Execute(
        stubCommand(), abort, [&](std::string_view l) { watch.see(std::string(l)); }, false,
        platform::TJclProcessPriority::ppNormal,
        [](std::size_t n) {
          if (n > 10000000) throw Flooding{};
          return n;
        });
    FAIL() << "no exception";
  } catch (const Flooding&) {
  }
  ASSERT_TRUE(watch.sawChild());
  EXPECT_TRUE(watch.childEnded());
  EXPECT_EQ(watch.childExitCode(), kAbortExitCode);
}
