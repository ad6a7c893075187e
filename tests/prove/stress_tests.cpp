// Stress end to end through iPlimoX.dll: 8 host threads cycle server
// request, GetInterfaceInfo and release over 16 shared interface numbers for
// a bounded time, while the agent stand-in alternately exits at once or
// hangs until it is killed. Workers of one host share plimoX.xml and the log
// file, so some end on a sharing violation: that is expected.
//
// Checked: no crash, no deadlock; a request for a number that another thread
// holds throughout gets that object and reads no parameters; a request that
// creates an object reads the three own parameters once, for that object;
// afterwards handle and thread counts are back at their baseline.
#include <gtest/gtest.h>
#include <windows.h>
// clang-format off: needs windows.h first
#include <psapi.h>
// clang-format on

#include <atomic>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/seh.h"
#include "support/agentstub.h"
#include "support/e2e.h"
#include "support/handlecount.h"
#include "support/testfiles.h"
#include "support/threadbaseline.h"

using hoststub::HostCallback;
using namespace prove;
using namespace testing_support;

namespace {

constexpr int kThreads = 8;
constexpr int kNumbers = 16;
constexpr DWORD kRunMs = 90000;
// Handles that come and go with Wine's own work, and those kept once.
constexpr std::size_t kHandleNoise = 3;
constexpr std::size_t kHandlesKeptOnce = 8;
constexpr DWORD kWarmUpMs = 5000;
constexpr DWORD kPatience = 60000;
// Far more threads than living objects and workers still ending on a loaded
// machine can have: workers are not ending, and the run stops before the
// process runs out of address space (each thread reserves 2 MB of stack).
constexpr std::size_t kThreadAlarm = 600;

// The host stand-in, telling each host thread which object its latest own
// parameter reads were for.
class AttributingHost : public HostCallback {
 public:
  uint32_t MV8_STD GetStrOwnParameter(Sender sender, int32_t ParamNo, char* Buffer,
                                      int32_t* BufLen) override {
    ++ownReads;
    lastSender = sender;
    return HostCallback::GetStrOwnParameter(sender, ParamNo, Buffer, BufLen);
  }
  static inline thread_local int ownReads = 0;
  static inline thread_local const void* lastSender = nullptr;
};

const void* commonInterfaceOf(void* server) {
  void* common = nullptr;
  asServer(server)->QueryInterface(&mv8::IID_iMV8CommonInterface, &common);
  if (common) static_cast<mv8::iMV8CommonInterface*>(common)->Release();
  return common;
}

// The test's own account of who holds a number.
struct Holding {
  int holders = 0;
  unsigned life = 0;
  void* object = nullptr;
};

struct Figures {
  std::atomic<long> cycles{0}, created{0}, failures{0}, wrongObject{0}, wrongReads{0}, wrongInfo{0};
};

class Stress {
 public:
  Stress(PluginDll& dll, AttributingHost& host) : dll_(dll), host_(host) {}

  void hostThread(unsigned seed, DWORD untilTick) {
    std::mt19937 rng(seed);
    std::vector<std::pair<int, void*>> held;
    while (GetTickCount() < untilTick && !abandoned.load()) {
      if (held.size() < 2 && (held.empty() || rng() % 2)) {
        if (void* object = request(static_cast<int>(rng() % kNumbers), held)) {
          const int n = held.back().first;
          if (interfaceInfo(asServer(object), -7) != std::to_string(n)) ++figures.wrongInfo;
        }
      } else {
        release(held);
        ++figures.cycles;
      }
      // A host does other work between its calls; this also bounds how many
      // agents start per second.
      Sleep(10 + rng() % 30);
      if (rng() % 256 == 0) host_.clearCalls();  // keep the stand-in's record small
    }
    while (!held.empty()) release(held);
  }

  Figures figures;
  std::atomic<bool> abandoned{false};

 private:
  void* request(int n, std::vector<std::pair<int, void*>>& held) {
    unsigned life0;
    bool heldBefore;
    {
      std::lock_guard lock(mutex_);
      life0 = numbers_[n].life;
      heldBefore = numbers_[n].holders > 0;
    }
    const int reads0 = AttributingHost::ownReads;
    void* var = nullptr;
    mv8::tInterfaceError r = -1;
    try {
      r = platform::guardHost([&] { return dll_.serverRequest(&host_, n, &var); });
    } catch (const platform::EHostException&) {
    }
    if (r != 0 || var == nullptr) {
      ++figures.failures;
      return nullptr;
    }
    const int reads = AttributingHost::ownReads - reads0;
    if (reads == 3) {
      ++figures.created;
      if (AttributingHost::lastSender != commonInterfaceOf(var)) ++figures.wrongReads;
    } else if (reads != 0) {
      ++figures.wrongReads;
    }
    std::lock_guard lock(mutex_);
    Holding& h = numbers_[n];
    // Held by someone from before the request to after it: that object,
    // and no parameter reads.
    if (heldBefore && h.life == life0 && h.holders > 0) {
      if (h.object != var) ++figures.wrongObject;
      if (reads != 0) ++figures.wrongReads;
    }
    if (h.holders++ == 0) {
      ++h.life;
      h.object = var;
    }
    held.emplace_back(n, var);
    return var;
  }

  void release(std::vector<std::pair<int, void*>>& held) {
    auto [n, var] = held.back();
    held.pop_back();
    std::lock_guard lock(mutex_);
    --numbers_[n].holders;
    asServer(var)->Release();
  }

  PluginDll& dll_;
  AttributingHost& host_;
  std::mutex mutex_;
  Holding numbers_[kNumbers];
};

// Runs the host threads for runMs while the agent stand-in that each worker
// starts alternately exits at once or hangs until its worker's stop request
// kills it.
void runStorm(Stress& stress, DWORD runMs) {
  std::atomic<bool> running{true};
  std::thread agentMix([&] {
    for (bool hang = false; running.load(); hang = !hang) {
      SetEnvironmentVariableA("AGENTSTUB_SCRIPT", hang ? "hang" : "");
      Sleep(250);
      static int k = 0;
      if (++k % 40 == 0) {
        PROCESS_MEMORY_COUNTERS m{};
        GetProcessMemoryInfo(GetCurrentProcess(), &m, sizeof m);
        std::printf("progress: %ld cycles, %zu threads, %zu handles, %.0f MB committed, %zu agents\n",
                    stress.figures.cycles.load(), processThreadCount(), processHandleCount(),
                    m.PagefileUsage / 1e6, agentProcesses().size());
        std::fflush(stdout);
      }
      if (processThreadCount() > kThreadAlarm) stress.abandoned = true;
    }
  });
  const DWORD until = GetTickCount() + runMs;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { stress.hostThread(1000 + t, until); });
  for (auto& th : threads) th.join();
  running = false;
  agentMix.join();
  SetEnvironmentVariableA("AGENTSTUB_SCRIPT", "");
}

void runStorm(PluginDll& dll, AttributingHost& host, DWORD runMs) {
  Stress warmUp(dll, host);
  runStorm(warmUp, runMs);
}

}  // namespace

TEST(Stress, EightHostThreadsOverSixteenSharedNumbers) {
  // Last, also when an assertion ends the test early (see
  // endOrphanedConsoleHosts: agents are terminated at any moment here).
  struct ConsoleHostSweep {
    ~ConsoleHostSweep() {
      std::printf("console hosts left by terminated agents: %zu\n", endOrphanedConsoleHosts());
    }
  } sweep;
  ScratchFolder db;
  ScopedEnvironmentVariable record("AGENTSTUB_RECORD", db.file("agent-record.txt"));
  ScopedAgentScript script("");
  AttributingHost host;
  answerConfiguration(host, db.path());
  PluginDll dll;

  // One warm-up cycle whose agent runs to its end; then the baseline.
  const std::size_t threadsAtStart = threadBaseline();
  {
    void* var = nullptr;
    ASSERT_EQ(dll.serverRequest(&host, 100, &var), 0);
    ASSERT_TRUE(waitForWrittenFile(logFilePath(db.path()), kPatience));
    EXPECT_EQ(interfaceInfo(asServer(var), -7), "100");
    asServer(var)->Release();
    ASSERT_TRUE(waitUntil([&] { return processThreadCount() <= threadsAtStart; }, kPatience));
  }
  // A short storm first: locks that meet contention for the first time get
  // their kernel objects then, once, and they are no leak.
  runStorm(dll, host, kWarmUpMs);
  EXPECT_TRUE(waitUntil([&] { return processThreadCount() <= threadsAtStart; }, kPatience));
  Sleep(500);
  const std::size_t threadsBaseline = processThreadCount(), handlesBaseline = processHandleCount();
  const auto typesBaseline = processHandleTypes();

  // Two equal storms. A handle that leaks per cycle would show as growth
  // from the first to the second; what remains above the baseline after the
  // first without growing further is kept once (by Wine, or by a lock that
  // met contention in a new way) and is printed by type.
  Stress stress(dll, host);
  std::size_t handlesAfter[2] = {};
  bool settled = true;
  for (std::size_t& handles : handlesAfter) {
    runStorm(stress, kRunMs / 2);
    settled = waitUntil([&] { return processThreadCount() <= threadsBaseline; }, kPatience) && settled;
    Sleep(500);
    handles = processHandleCount();
  }
  const std::size_t agents = parseAgentRecord(readFile(db.file("agent-record.txt"))).size();
  const Figures& f = stress.figures;
  std::printf("cycles %ld, objects created %ld, agents started %zu\n", f.cycles.load(), f.created.load(),
              agents);
  std::printf(
      "threads: baseline %zu, after %zu; handles: baseline %zu, after the first storm %zu, after the "
      "second %zu\n",
      threadsBaseline, processThreadCount(), handlesBaseline, handlesAfter[0], handlesAfter[1]);
  for (const auto& [type, count] : processHandleTypes())
    if (auto it = typesBaseline.find(type); it == typesBaseline.end() || it->second != count)
      std::printf("handles of type %s: %zu, baseline %zu\n", type.c_str(), count,
                  it == typesBaseline.end() ? std::size_t{0} : it->second);
  EXPECT_FALSE(stress.abandoned.load()) << "more than " << kThreadAlarm << " threads: workers did not end";
  EXPECT_TRUE(settled) << "threads above their baseline";
  EXPECT_LE(handlesAfter[1], handlesAfter[0] + kHandleNoise) << "handles grow with the work";
  EXPECT_LE(handlesAfter[0], handlesBaseline + kHandlesKeptOnce);
  EXPECT_EQ(f.failures.load(), 0);
  EXPECT_EQ(f.wrongObject.load(), 0);
  EXPECT_EQ(f.wrongReads.load(), 0);
  EXPECT_EQ(f.wrongInfo.load(), 0);
  EXPECT_GT(f.cycles.load(), 1000);
  EXPECT_GT(agents, 1u);
  EXPECT_TRUE(agentProcesses().empty());
  dll.done();
  dll.unload();
  EXPECT_TRUE(waitUntil([] { return !pluginLoaded(); }, kPatience));
  EXPECT_EQ(host.refCount(), 0u);
}
