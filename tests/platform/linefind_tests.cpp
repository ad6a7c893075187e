#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/linefind.h"

namespace {

using TFinder = const char* (*)(const char*, const char*);

const char* naiveLineEnd(const char* p, const char* end) {
  while (p != end && *p != '\n' && *p != '\r') ++p;
  return p;
}

struct Search {
  const char* name;
  TFinder find;
};

std::vector<Search> searches() {
  std::vector<Search> all{{"portable", platform::findLineEndPortable}, {"chosen", platform::findLineEnd}};
  if (platform::processorHasSse2()) all.push_back({"sse2", platform::findLineEndSse2});
  return all;
}

// One readable page between two that are not: a read outside it faults.
class GuardedPage {
 public:
  GuardedPage() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    size_ = info.dwPageSize;
    base_ = static_cast<char*>(VirtualAlloc(nullptr, 3 * size_, MEM_RESERVE, PAGE_NOACCESS));
    if (base_ && !VirtualAlloc(base_ + size_, size_, MEM_COMMIT, PAGE_READWRITE)) release();
  }
  ~GuardedPage() { release(); }
  GuardedPage(const GuardedPage&) = delete;
  GuardedPage& operator=(const GuardedPage&) = delete;
  char* begin() const { return base_ ? base_ + size_ : nullptr; }
  char* end() const { return begin() + size_; }

 private:
  void release() {
    if (base_) VirtualFree(base_, 0, MEM_RELEASE);
    base_ = nullptr;
  }
  char* base_ = nullptr;
  std::size_t size_ = 0;
};

// Bytes near LF and CR in value or in their low bits: none ends a line.
const char kFiller[] = "\x0b\x0c\x09\x0e\x8a\x8d\x1a\x1d\x00\xff a\x2a\x2d\x4a\x4d";

}  // namespace

// Every search answers as the byte loop, for a line end at every offset, for
// none, and for LF and CR both, over lengths and alignments around the 8- and
// 16-byte steps, with the range flush against pages that may not be read.
TEST(LineFind, AnswersAsTheByteLoop) {
  GuardedPage page;
  ASSERT_NE(page.begin(), nullptr);
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 72; ++n) lengths.push_back(n);
  for (std::size_t n : {95u, 96u, 97u, 255u, 256u, 257u, 1000u}) lengths.push_back(n);
  for (const auto& search : searches()) {
    for (std::size_t n : lengths) {
      for (std::size_t shift = 0; shift < 16; ++shift) {
        for (bool atPageEnd : {false, true}) {
          // Outside the range: line ends a search must not see.
          std::memset(page.begin(), '\n', page.end() - page.begin());
          char* p = atPageEnd ? page.end() - shift - n : page.begin() + shift;
          char* end = p + n;
          for (std::size_t i = 0; i < n; ++i) p[i] = kFiller[(i + shift) % (sizeof kFiller - 1)];
          const std::string where = std::string(search.name) + ", length " + std::to_string(n) + ", shift " +
                                    std::to_string(shift) + (atPageEnd ? " at the page's end" : "");
          ASSERT_EQ(search.find(p, end), end) << where << ", none";
          for (std::size_t k = 0; k < n; ++k) {
            const char saved = p[k];
            for (char first : {'\n', '\r'}) {
              p[k] = first;
              ASSERT_EQ(search.find(p, end), naiveLineEnd(p, end)) << where << ", one at " << k;
              // The other kind after it, next to it and last: the first wins.
              const char other = first == '\n' ? '\r' : '\n';
              for (std::size_t j : {k + 1, n - 1}) {
                if (j <= k || j >= n) continue;
                const char kept = p[j];
                p[j] = other;
                ASSERT_EQ(search.find(p, end), p + k) << where << ", at " << k << " and " << j;
                p[j] = kept;
              }
            }
            p[k] = saved;
          }
        }
      }
    }
  }
}
