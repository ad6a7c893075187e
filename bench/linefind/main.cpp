// The cost of the search for line ends per 100 MB, for each search: output
// of 99-byte lines (as the capture figure's child writes) and one long line,
// searched in 1 MB buffers that stay in the cache, as the channel's chunks do.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/linefind.h"

namespace {

using Clock = std::chrono::steady_clock;
using TFinder = const char* (*)(const char*, const char*);

constexpr std::size_t kBuffer = 1000000;
constexpr int kPasses = 100;  // 100 MB
constexpr int kRounds = 7;

// Median seconds to find every line end in kPasses passes over text.
double secondsPer100MB(TFinder find, const std::string& text) {
  std::vector<double> rounds;
  std::size_t found = 0;
  for (int round = 0; round < kRounds; ++round) {
    const auto start = Clock::now();
    for (int pass = 0; pass < kPasses; ++pass) {
      const char* end = text.data() + text.size();
      for (const char* p = text.data(); (p = find(p, end)) != end; ++p) ++found;
    }
    rounds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::sort(rounds.begin(), rounds.end());
  if (found == 1) std::printf(" ");  // keeps the searches from being optimised away
  return rounds[rounds.size() / 2];
}

}  // namespace

int main() {
  std::string lines;
  while (lines.size() + 100 <= kBuffer) lines += std::string(99, 'x') + "\n";
  const std::string oneLine(kBuffer, 'x');
  struct {
    const char* name;
    TFinder find;
  } searches[] = {{"8-byte step (fallback)", platform::findLineEndPortable},
                  {"SSE2", platform::processorHasSse2() ? platform::findLineEndSse2 : nullptr},
                  {"chosen at run time", platform::findLineEnd}};
  std::printf("newline search, seconds per 100 MB (median of %d):\n", kRounds);
  for (const auto& s : searches) {
    if (!s.find) {
      std::printf("  %s: the processor has no SSE2\n", s.name);
      continue;
    }
    std::printf("  %s: 99-byte lines %.4f s, no line end %.4f s\n", s.name, secondsPer100MB(s.find, lines),
                secondsPer100MB(s.find, oneLine));
  }
  return 0;
}
