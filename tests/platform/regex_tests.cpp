/*
 * Checks that a rejected pattern leaves the object unable to match until a later Compile succeeds,
 * that the start position given to Match counts from 1, and that the error codes tried each have a
 * text.
 */
#include <gtest/gtest.h>

#include "platform/regex.h"

using platform::EPCREError;
using platform::TJclAnsiRegEx;
using platform::TJclRegExOption;

TEST(TJclAnsiRegEx, RejectedPatternCompilesToNothing) {
  TJclAnsiRegEx re;
  EXPECT_FALSE(re.Compile("a)", true));
  EXPECT_THROW(re.Match("a"), EPCREError);
  EXPECT_TRUE(re.Compile("(a)(b)?", false));
  ASSERT_TRUE(re.Match("xa"));
  EXPECT_EQ(re.CaptureCount(), 2);
  EXPECT_EQ(re.Captures(1), "a");
}

TEST(TJclAnsiRegEx, MatchFromAnOffset) {
  TJclAnsiRegEx re;
  re.Options = {TJclRegExOption::roAnchored};
  ASSERT_TRUE(re.Compile("b", true));
  // An anchored match must begin at the start position itself: position 1 holds 'a', position 2
  // holds 'b'.
  EXPECT_FALSE(re.Match("ab", 1));
  EXPECT_TRUE(re.Match("ab", 2));
}

TEST(PcreErrorMessage, EveryCodeHasAText) {
  for (int code = -1; code >= -40; --code) EXPECT_FALSE(platform::pcreErrorMessage(code).empty()) << code;
  EXPECT_EQ(platform::pcreErrorMessage(-2), "Required value is null");
  EXPECT_EQ(platform::pcreErrorMessage(-8), "Match limit");
}
