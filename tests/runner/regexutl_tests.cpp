#include <gtest/gtest.h>

#include "platform/regex.h"
#include "runner/regexutl.h"

using platform::EPCREError;
using platform::TJclAnsiRegEx;
using platform::TJclRegExOption;
using platform::TJclRegExOptions;
using platform::TJclStringList;
using runner::listGrouped;
using runner::string2Opts;
using Lines = std::vector<std::string>;

namespace {

// The groups are greedy, so the first one reaches as far right as the rest allows: "[1] [2] [3] y"
// gives "1] [2", "3" and "y". The blank after the second bracket is required, the text after it
// may be empty.
const std::string kLinePattern = "\\[(.*)\\] \\[(.*)\\] (.*)";

TJclStringList listOf(const Lines& lines) {
  TJclStringList l;
  for (const auto& s : lines) l.Add(s);
  return l;
}

}  // namespace

// Only small i, m, x and capital A count. Other characters, including the same letters in the
// other case, are skipped without an error, and neither order nor repetition matters.
TEST(String2Opts, LettersSelectOptions) {
  struct {
    const char* text;
    TJclRegExOptions expected;
  } cases[] = {
      {"", {}},
      {"i", {TJclRegExOption::roIgnoreCase}},
      {"m", {TJclRegExOption::roMultiLine}},
      {"x", {TJclRegExOption::roExtended}},
      {"A", {TJclRegExOption::roAnchored}},
      {"Axmi",
       {TJclRegExOption::roIgnoreCase, TJclRegExOption::roMultiLine, TJclRegExOption::roExtended,
        TJclRegExOption::roAnchored}},
      {"ii", {TJclRegExOption::roIgnoreCase}},
      {"IMXa", {}},
      {"s", {}},
      {"q1 -", {}},
  };
  for (const auto& c : cases) EXPECT_TRUE(string2Opts(c.text) == c.expected) << "'" << c.text << "'";
}

// On a match the result is the list's new length, not the number of groups: two lines held before
// plus the match and three groups give 6. Without a match it is 0, even if the list still holds
// "kept". Groups after the last one that took part are left out, so (a)|(b) on "a" adds two
// entries, while on "b" it adds three, with an empty one for group 1.
TEST(ListGrouped, MatchesAndAppends) {
  struct {
    const char* name;
    std::string subject, pattern, options;
    Lines before;
    int32_t result;
    Lines after;
  } cases[] = {
      {"bracketed line",
       "[12:00:01] [ERR] upload failed",
       kLinePattern,
       "i",
       {},
       4,
       {"[12:00:01] [ERR] upload failed", "12:00:01", "ERR", "upload failed"}},
      {"appends to what the list holds",
       "[12:00:01] [ERR] upload failed",
       kLinePattern,
       "i",
       {"x", "y"},
       6,
       {"x", "y", "[12:00:01] [ERR] upload failed", "12:00:01", "ERR", "upload failed"}},
      {"no brackets", "plain text", kLinePattern, "i", {"kept"}, 0, {"kept"}},
      {"nothing after the kind", "[a] [b]", kLinePattern, "i", {}, 0, {}},
      {"one blank after the kind", "[a] [b] ", kLinePattern, "i", {}, 4, {"[a] [b] ", "a", "b", ""}},
      {"match starts at the first bracket",
       "x [1] [2] [3] y",
       kLinePattern,
       "i",
       {},
       4,
       {"[1] [2] [3] y", "1] [2", "3", "y"}},
      {"NUL inside the text",
       std::string("[a] [b] c\0d", 11),
       kLinePattern,
       "i",
       {},
       4,
       {std::string("[a] [b] c\0d", 11), "a", "b", std::string("c\0d", 3)}},
      {"first alternative", "a", "(a)|(b)", "", {}, 2, {"a", "a"}},
      {"second alternative leaves group 1 empty", "b", "(a)|(b)", "", {}, 3, {"b", "", "b"}},
      {"ignore case", "xABC", "abc", "i", {}, 1, {"ABC"}},
      {"case counts without i", "xABC", "abc", "", {}, 0, {}},
      {"unanchored", "ab", "b", "", {}, 1, {"b"}},
      {"anchored", "ab", "b", "A", {}, 0, {}},
      {"extended ignores blanks", "ab", "a b", "x", {}, 1, {"ab"}},
      {"blank counts without x", "ab", "a b", "", {}, 0, {}},
      {"multi-line anchors", "x\nab", "^ab", "m", {}, 1, {"ab"}},
      {"empty match of the empty subject", "", "x*", "", {}, 1, {""}},
  };
  for (const auto& c : cases) {
    TJclStringList list = listOf(c.before);
    EXPECT_EQ(listGrouped(c.subject, c.pattern, c.options, list), c.result) << c.name;
    EXPECT_EQ(list.items(), c.after) << c.name;
  }
}

// An empty pattern and one that does not compile end in the same error, raised before anything is
// appended.
TEST(ListGrouped, PatternWithoutCompiledFormRaisesNullError) {
  for (const char* pattern : {"", "("}) {
    TJclStringList list = listOf({"kept"});
    try {
      listGrouped("subject", pattern, "i", list);
      ADD_FAILURE() << "no exception for '" << pattern << "'";
    } catch (const EPCREError& e) {
      EXPECT_EQ(e.ErrorCode(), -2) << pattern;
      EXPECT_EQ(e.message(), "Required value is null") << pattern;
    }
    EXPECT_EQ(list.items(), Lines{"kept"});
  }
}

TEST(ListGrouped, MatchLimitRaises) {
  TJclStringList list;
  // Each "a" can be taken by either branch, so the ways to try double with each of the 40 letters
  // before the "b" stops them all. The search gives up at the first position and never reaches the
  // "c", which would match by itself.
  std::string subject = std::string(40, 'a') + "b c";
  try {
    listGrouped(subject, "(a|a)*c", "", list);
    FAIL() << "no exception";
  } catch (const EPCREError& e) {
    EXPECT_EQ(e.ErrorCode(), -8);
    EXPECT_EQ(e.message(), "Match limit");
  }
  EXPECT_EQ(list.Count(), 0u);
}

// The match may take steps in proportion to the line: the line pattern on
// long bracketed lines, past PCRE's default of 10,000,000 steps, matches.
TEST(ListGrouped, LongBracketedLinesMatch) {
  const struct {
    std::string prefix;
    std::size_t letters;
    Lines fields;  // first field, kind; the text is the letters
  } cases[] = {
      {"[] [] [", 3333328, {"", ""}},
      {"[] [] [", 40000000, {"", ""}},
      {"[] [TXT] ", 5000000, {"", "TXT"}},
      {"[] [TXT] ", 40000000, {"", "TXT"}},
  };
  for (const auto& c : cases) {
    const std::string letters(c.letters, 'a');
    const std::string line = c.prefix + letters;
    TJclStringList list;
    ASSERT_EQ(listGrouped(line, kLinePattern, "i", list), 4) << c.prefix << c.letters;
    EXPECT_EQ(list[1], c.fields[0]);
    EXPECT_EQ(list[2], c.fields[1]);
    EXPECT_EQ(list[3].size(), c.prefix == "[] [] [" ? c.letters + 1 : c.letters);
  }
}

// PCRE recurses on the thread's stack: a match that would recurse deeper
// than a thread's stack can hold fails as PCRE's error instead.
TEST(ListGrouped, DeepRecursionRaisesRatherThanOverflowingTheStack) {
  TJclStringList list;
  try {
    listGrouped(std::string(1000000, 'a') + "b", "(?:a|b)*c", "", list);
    FAIL() << "no exception";
  } catch (const EPCREError& e) {
    EXPECT_EQ(e.ErrorCode(), -21);
    EXPECT_EQ(e.message(), "Recursion limit");
  }
}
