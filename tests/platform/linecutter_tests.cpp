#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/linecutter.h"

using platform::TLineCutter;
using Lines = std::vector<std::string>;

namespace {

// Finish has to follow the last Feed, because a rest without a line end can only be known as
// complete then. Each view is copied into a string during the callback.
Lines cut(const std::vector<std::string>& chunks) {
  Lines lines;
  TLineCutter cutter;
  auto deliver = [&](std::string_view line) { lines.emplace_back(line); };
  for (const auto& c : chunks) cutter.Feed(c.data(), c.size(), deliver);
  cutter.Finish(deliver);
  return lines;
}

struct Case {
  const char* name;
  std::string input;
  Lines expected;
};

const Case kCases[] = {
    {"CR LF and LF end lines", "a\r\nb\n", {"a", "b"}},
    {"a line ended by a lone CR is dropped", "a\rb\n", {"b"}},
    {"empty lines", "\n\r\n", {"", ""}},
    {"rest without line end comes last", "a\nrest", {"a", "rest"}},
    {"rest ending with CR is dropped", "a\nrest\r", {"a"}},
    {"CR CR LF: first line dropped, then an empty line", "a\r\r\nb", {"", "b"}},
    {"lone CR at the start", "\rx\n", {"x"}},
    {"two lone CRs", "a\r\r", {}},
    {"only a CR", "\r", {}},
    {"nothing", "", {}},
    {"NUL and other bytes are kept",
     std::string("a\0b\x01\xff\t \n", 8),
     {std::string("a\0b\x01\xff\t ", 7)}},
    {"LF CR LF", "x\n\r\ny", {"x", "", "y"}},
    {"CR LF LF", "x\r\n\n", {"x", ""}},
    // Around the search's 8- and 16-byte steps.
    {"lines of 7 to 33 bytes",
     std::string(15, 'a') + "\n" + std::string(16, 'b') + "\r\n" + std::string(17, 'c') + "\r" +
         std::string(7, 'd') + "\n" + std::string(31, 'e') + "\r\n" + std::string(32, 'f') + "\n" +
         std::string(33, 'g'),
     {std::string(15, 'a'), std::string(16, 'b'), std::string(7, 'd'), std::string(31, 'e'),
      std::string(32, 'f'), std::string(33, 'g')}},
};

}  // namespace

TEST(LineCutter, CasesInOneChunk) {
  for (const auto& c : kCases) EXPECT_EQ(cut({c.input}), c.expected) << c.name;
}

// However the bytes arrive, the lines are the same.
TEST(LineCutter, CasesSplitAtEveryPosition) {
  for (const auto& c : kCases) {
    for (std::size_t at = 0; at <= c.input.size(); ++at)
      EXPECT_EQ(cut({c.input.substr(0, at), c.input.substr(at)}), c.expected)
          << c.name << ", split at " << at;
  }
}

TEST(LineCutter, CasesByteByByte) {
  for (const auto& c : kCases) {
    std::vector<std::string> bytes;
    for (char ch : c.input) bytes.emplace_back(1, ch);
    EXPECT_EQ(cut(bytes), c.expected) << c.name;
  }
}

TEST(LineCutter, LongLinesAcrossManyChunks) {
  std::string first(300000, 'x');
  std::string second(70000, 'y');
  // The lone CR before "z" drops the first run of y, so three lines remain: the x line, "z" and
  // the final rest.
  std::string input = first + "\r\n" + second + "\r" + "z\n" + second;
  for (std::size_t chunk : {1u, 7u, 4096u, 65536u}) {
    std::vector<std::string> chunks;
    for (std::size_t i = 0; i < input.size(); i += chunk) chunks.push_back(input.substr(i, chunk));
    EXPECT_EQ(cut(chunks), (Lines{first, "z", second})) << "chunks of " << chunk;
  }
}

TEST(LineCutter, EmptyChunkKeepsAPendingCr) { EXPECT_EQ(cut({"a\r", "", "\nb"}), (Lines{"a", "b"})); }

// The line being cut is asked for before each growth, with the size it is to
// take; a refusal stops the cutting before the line grows.
TEST(LineCutter, PendingLineIsAskedForBeforeItGrows) {
  std::vector<std::size_t> asked;
  Lines lines;
  TLineCutter cutter([&](std::size_t bytes) {
    asked.push_back(bytes);
    if (bytes > 8) throw std::length_error("pending");
    return bytes;
  });
  auto deliver = [&](std::string_view line) { lines.emplace_back(line); };
  const std::string chunks[] = {"x\nabc", "de", "f\ngh\r", "\nijklmnop"};
  for (const auto& c : chunks) cutter.Feed(c.data(), c.size(), deliver);
  EXPECT_EQ(lines, (Lines{"x", "abcdef", "gh"}));
  EXPECT_EQ(asked, (std::vector<std::size_t>{3, 5, 6, 3, 8}));
  const std::string tooLong = "q";
  EXPECT_THROW(cutter.Feed(tooLong.data(), tooLong.size(), deliver), std::length_error);
  EXPECT_EQ(cutter.PendingSize(), 8u);
  EXPECT_EQ(asked.back(), 9u);
}
