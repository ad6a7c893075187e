#pragma once
// Matching one text once against a pattern, for splitting output lines.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/regex.h"
#include "platform/stringlist.h"

namespace runner {

// Option letters: i ignore case, m multi-line, x extended, A anchored; any
// other character adds nothing.
platform::TJclRegExOptions string2Opts(std::string_view AOption);

// Matches AString once against ARegExr and appends the whole match and every
// group up to the highest one that took part (empty for a group below it that
// did not) to AGrouped. Answers AGrouped's count after the appends, or 0
// without a match. Compiles afresh on every call; throws EPCREError.
int32_t listGrouped(std::string_view AString, const std::string& ARegExr, std::string_view AOption,
                    platform::TJclStringList& AGrouped);

// The texts that listGrouped appends, as views into AString; none without a
// match.
std::vector<std::string_view> matchGrouped(std::string_view AString, const std::string& ARegExr,
                                           std::string_view AOption);

}  // namespace runner
