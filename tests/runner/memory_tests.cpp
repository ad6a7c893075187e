// What one run of the runner holds of the heap, whatever the child prints:
// every allocation of this program goes through the operator new below,
// which counts the bytes alive and their peak. In a program of its own, so
// that nothing else allocates while a run is measured.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>

#include "platform/linecutter.h"
#include "runner/smplexec.h"
#include "support/agentstub.h"

namespace {

std::atomic<std::size_t> liveBytes{0}, peakBytes{0};

// Each block carries its size in front, on the alignment new promises.
constexpr std::size_t kHeader = alignof(std::max_align_t);

void* counted(std::size_t size) {
  char* block = static_cast<char*>(std::malloc(size + kHeader));
  if (block == nullptr) throw std::bad_alloc();
  *reinterpret_cast<std::size_t*>(block) = size;
  const std::size_t live = liveBytes += size;
  std::size_t peak = peakBytes.load();
  while (live > peak && !peakBytes.compare_exchange_weak(peak, live)) {
  }
  return block + kHeader;
}

void uncounted(void* p) {
  if (p == nullptr) return;
  char* block = static_cast<char*>(p) - kHeader;
  liveBytes -= *reinterpret_cast<std::size_t*>(block);
  std::free(block);
}

}  // namespace

void* operator new(std::size_t size) { return counted(size); }
void* operator new[](std::size_t size) { return counted(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return counted(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& t) noexcept { return operator new(size, t); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { uncounted(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { uncounted(p); }

namespace {

using runner::kOutputLimit;
using runner::TSmplFileExec;
using testing_support::agentStubPath;
using testing_support::longLinesScript;
using testing_support::ScopedAgentScript;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kTwiceTheBound = 2 * kOutputLimit;
constexpr std::size_t kHostBound = 4 * kOutputLimit;
constexpr std::size_t kLineCost = platform::TJclStringList::kLineCost;

// The heap's peak during f, above what was alive before it.
template <class F>
std::size_t heapPeakOf(F&& f) {
  const std::size_t before = liveBytes.load();
  peakBytes = before;
  f();
  return peakBytes.load() - before;
}

struct AgentRun {
  runner::ISmplExecResultPtr result;
  bool overTheBound = false;
  std::size_t peak = 0;
};

// The script's agent run through the runner, with the heap's peak.
AgentRun runAgent(const std::string& script) {
  ScopedAgentScript env(script);
  platform::TJclEvent abort;
  AgentRun run;
  run.peak = heapPeakOf([&] {
    try {
      run.result = TSmplFileExec::doExec(agentStubPath(), "", nullptr, &abort);
    } catch (const runner::ESmplFileExecOutputLimit&) {
      run.overTheBound = true;
    }
  });
  return run;
}

std::string letters(std::size_t n) { return std::string(n, 'a'); }

}  // namespace

// An output that passes the bound is given up, holding no more than twice
// the bound at any moment, whatever its lines are like.
TEST(RunMemory, OutputPastTheBoundHoldsAtMostTwiceTheBound) {
  for (const auto& c : testing_support::floods()) {
    const AgentRun run = runAgent(c.script);
    EXPECT_TRUE(run.overTheBound) << c.name;
    EXPECT_LE(run.peak, kTwiceTheBound) << c.name << ": " << run.peak / kMiB << " MiB";
    std::printf("%s: heap's peak %.1f MiB\n", c.name, run.peak / double(kMiB));
  }
}

// An output under the bound is kept in full, whatever its lines' lengths,
// and classified, holding no more than twice the bound.
TEST(RunMemory, OutputUnderTheBoundIsKeptWhole) {
  const struct {
    const char* name;
    std::string script;
    std::size_t lines;
    std::size_t lineLength;
    std::size_t results;  // texts in ReturnText
  } cases[] = {
      // 112.5 MiB printed, most of a 1 MiB block left over by each line.
      {"200 lines of 576 KiB", longLinesScript(200, "", 576 * 1024), 200, 576 * 1024, 0},
      // 32 MiB printed, a large index.
      {"2^24 + 1 lines of one byte", "repeat:16777217:x\\n", 16777217, 1, 0},
      {"120 bracketed 1 MB lines that match", longLinesScript(120, "[] [TXT] ", kMiB), 120, kMiB + 9, 120},
      {"1,200,000 lines of 100 bytes", "repeat:1200000:" + letters(99) + "\\n", 1200000, 99, 0},
  };
  for (const auto& c : cases) {
    const AgentRun run = runAgent(c.script);
    ASSERT_FALSE(run.overTheBound) << c.name;
    ASSERT_TRUE(run.result) << c.name;
    const platform::TJclStringList lines = run.result->takeOutputLines();
    ASSERT_EQ(lines.Count(), c.lines) << c.name << ": " << lines[0].substr(0, 200);
    EXPECT_EQ(lines.CountedBytes(), c.lines * (c.lineLength + 2 + kLineCost)) << c.name;
    EXPECT_EQ(lines[c.lines - 1].size(), c.lineLength) << c.name;
    if (c.results > 0) {
      EXPECT_EQ(run.result->getReturnText().size(), c.results * (kMiB + 2) - 2) << c.name;
    }
    EXPECT_LE(run.peak, kTwiceTheBound) << c.name << ": " << run.peak / kMiB << " MiB";
    std::printf("%s: heap's peak %.1f MiB\n", c.name, run.peak / double(kMiB));
  }
}

// One line that matches, as long as the bound lets through: it is kept and
// classified, and the run's peak, the line's copies included, stays within
// the host's bound. One byte more and the run is given up.
TEST(RunMemory, OneMatchingLineUpToTheBoundIsClassified) {
  const std::size_t longest = kOutputLimit - 2 - kLineCost;
  for (const std::string prefix : {"[] [TXT] ", "[] [] ["}) {
    const std::size_t length = longest - prefix.size();
    const AgentRun run = runAgent("out:" + prefix + ";bytes:" + std::to_string(length) + ":a;out:\\n");
    ASSERT_FALSE(run.overTheBound) << prefix;
    ASSERT_TRUE(run.result) << prefix;
    EXPECT_EQ(run.result->getReturnText().size(), prefix == "[] [TXT] " ? length : 0) << prefix;
    EXPECT_EQ(run.result->takeOutputLines().CountedBytes(), kOutputLimit) << prefix;
    EXPECT_LE(run.peak, kHostBound) << prefix << ": " << run.peak / kMiB << " MiB";
    std::printf("%s line at the bound: heap's peak %.1f MiB\n", prefix.c_str(), run.peak / double(kMiB));

    EXPECT_TRUE(
        runAgent("out:" + prefix + ";bytes:" + std::to_string(length + 1) + ":a;out:\\n").overTheBound)
        << prefix;
  }
}

// The line being cut never takes more than the bound lets it, however its
// chunks fall: a buffer of 100 MiB that must grow by 28 MiB more does not
// double to 200 MiB.
TEST(RunMemory, LineBeingCutGrowsOnlyToWhatTheBoundLeaves) {
  const std::size_t bound = kOutputLimit;
  for (const std::size_t chunk : {std::size_t{200} * 1024, std::size_t{256} * 1024, std::size_t{300000}}) {
    const std::string bytes(chunk, 'x');
    bool refused = false;
    const std::size_t peak = heapPeakOf([&] {
      platform::TLineCutter cutter([&](std::size_t pending) {
        if (pending > bound) throw std::length_error("past the bound");
        return bound;
      });
      try {
        for (;;) cutter.Feed(bytes.data(), bytes.size(), [](std::string_view) {});
      } catch (const std::length_error&) {
        refused = true;
      }
    });
    EXPECT_TRUE(refused) << chunk;
    // Old and new buffer while the last growth copies.
    EXPECT_LE(peak, kTwiceTheBound) << chunk << ": " << peak / kMiB << " MiB";
    std::printf("chunks of %zu bytes: heap's peak %.1f MiB\n", chunk, peak / double(kMiB));
  }
}
