#include <gtest/gtest.h>

#include "runner/smplexec.h"

using platform::TJclStringList;
using runner::classifyOutput;
using Lines = std::vector<std::string>;

TEST(ClassifyOutput, BracketedKindsGiveErrorAndResultTexts) {
  struct {
    const char* name;
    Lines lines;
    Lines errors;
    Lines results;
  } cases[] = {
      {"error line", {"[12:00:01] [ERR] upload failed"}, {"upload failed"}, {}},
      {"result line", {"[12:00:01] [TXT] 3 files"}, {}, {"3 files"}},
      {"kind with both markers", {"[t] [TXT+ERR] both"}, {"both"}, {"both"}},
      {"markers inside a longer kind", {"[t] [xERRx] e", "[t] [-TXT-] r"}, {"e"}, {"r"}},
      {"small letters mark nothing", {"[t] [err] x", "[t] [txt] y"}, {}, {}},
      {"no blank between the fields", {"[t][ERR] x"}, {}, {}},
      {"nothing after the kind", {"[t] [ERR]"}, {}, {}},
      {"empty error text", {"[t] [ERR] "}, {""}, {}},
      {"text before the first bracket", {"note: [t] [ERR] x"}, {"x"}, {}},
      {"the first field absorbs earlier brackets", {"[a] [ERR] [x] [TXT] t"}, {}, {"t"}},
      {"a text with '] ' moves into the kind", {"[a] [TXT] one] two"}, {}, {"two"}},
      {"plain lines only collected", {"plain", "", "[only one] field"}, {}, {}},
      {"arrival order",
       {"[1] [ERR] first", "plain", "[2] [TXT] r1", "[3] [ERR] second", "[4] [TXT] r2"},
       {"first", "second"},
       {"r1", "r2"}},
  };
  for (const auto& c : cases) {
    TJclStringList lines;
    for (const auto& l : c.lines) lines.Add(l);
    auto parts = classifyOutput(lines);
    EXPECT_EQ(Lines(parts.errParts.begin(), parts.errParts.end()), c.errors) << c.name;
    EXPECT_EQ(Lines(parts.txtParts.begin(), parts.txtParts.end()), c.results) << c.name;
  }
}
