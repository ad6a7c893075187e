// What one run keeps of an agent's output, end to end through iPlimoX.dll:
// whatever the agent prints, the host's memory stays bounded, the agent is
// ended, no log is written and the worker ends. In a program of its own, so
// that the process's peak memory belongs to these runs alone.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <string>

#include "support/agentstub.h"
#include "support/e2e.h"
#include "support/handlecount.h"
#include "support/testfiles.h"

using namespace prove;
using namespace testing_support;

namespace {

constexpr DWORD kPatience = 60000;
constexpr double kMB = 1024.0 * 1024.0;
constexpr SIZE_T kMiB = 1024 * 1024;
// Twice what one run may keep, for any of these outputs; four times for one
// matching line as long as the bound lets through, whose copies count too.
constexpr SIZE_T kRunBound = 256 * kMiB;
constexpr SIZE_T kHostBound = 512 * kMiB;

class Bound : public ::testing::Test {
 protected:
  // One whole cycle first, so that what loading the DLL and Wine's first
  // process start set up for good counts in the baseline.
  static void SetUpTestSuite() {
    runOneWholeCycle();
    baseline = memory();
  }
  static inline Memory baseline;
};

}  // namespace

TEST_F(Bound, FloodsEndTheRunWithinTheHostsBound) {
  for (const auto& flood : floods()) {
    ScratchFolder db;
    hoststub::HostCallback host;
    answerConfiguration(host, db.path());
    ScopedAgentScript script(flood.script);
    PluginDll dll;
    PrivateBytesPeak peak;  // its thread counts in the baseline
    const std::size_t threads = processThreadCount();
    void* var = nullptr;
    ASSERT_EQ(dll.serverRequest(&host, 1, &var), 0) << flood.name;
    // The run fails by itself: the worker ends without a release.
    EXPECT_TRUE(waitUntil([&] { return processThreadCount() <= threads; }, kPatience))
        << flood.name << ": the worker did not end";
    EXPECT_TRUE(agentProcesses().empty()) << flood.name;
    EXPECT_FALSE(fileExists(logFilePath(db.path()))) << flood.name;
    const SIZE_T privatePeak = peak.peak() - baseline.privateBytes;
    const SIZE_T workingSetPeak = memory().peakWorkingSet - baseline.peakWorkingSet;
    std::printf("%s: above the baseline, private bytes at most %.1f MB, working set's peak %.1f MB\n",
                flood.name, privatePeak / kMB, workingSetPeak / kMB);
    EXPECT_LE(privatePeak, kRunBound) << flood.name;
    // The process's peak: every run so far stayed under it.
    EXPECT_LE(workingSetPeak, kHostBound) << flood.name;
    asServer(var)->Release();
    dll.done();
  }
  EXPECT_TRUE(waitUntil([] { return !pluginLoaded(); }, kPatience));
}

// An output under the bound is logged in full, whatever its lines' lengths,
// its classification included within the same memory bound.
TEST_F(Bound, OutputsUnderTheBoundAreLoggedWhole) {
  const std::size_t lineAtTheBound = 128 * kMiB - 2 - sizeof(std::size_t) - 9;
  std::vector<std::pair<KeptOutput, SIZE_T>> cases;
  for (auto& kept : keptOutputs()) cases.emplace_back(std::move(kept), kRunBound);
  cases.emplace_back(
      KeptOutput{"one matching line at the bound", longLinesScript(1, "[] [TXT] ", lineAtTheBound),
                 static_cast<long long>(lineAtTheBound) + 9 + 2},
      kHostBound);
  for (const auto& [c, bound] : cases) {
    ScratchFolder db;
    hoststub::HostCallback host;
    answerConfiguration(host, db.path());
    ScopedAgentScript script(c.script);
    PluginDll dll;
    PrivateBytesPeak peak;
    void* var = nullptr;
    ASSERT_EQ(dll.serverRequest(&host, 1, &var), 0) << c.name;
    EXPECT_TRUE(waitUntil([&] { return fileSize(logFilePath(db.path())) == c.logSize; }, 4 * kPatience))
        << c.name << ": " << fileSize(logFilePath(db.path()));
    const SIZE_T privatePeak = peak.peak() - baseline.privateBytes;
    std::printf("%s: above the baseline, private bytes at most %.1f MB\n", c.name, privatePeak / kMB);
    EXPECT_LE(privatePeak, bound) << c.name;
    asServer(var)->Release();
    dll.done();
  }
  EXPECT_TRUE(waitUntil([] { return !pluginLoaded(); }, kPatience));
}
