/*
 * Translates option letters and runs one match, adding the captures to a list the caller owns;
 * without a match that list stays as it was.
 */
#include "runner/regexutl.h"

#include <utility>

namespace runner {

using platform::TJclRegExOption;

platform::TJclRegExOptions string2Opts(std::string_view AOption) {
  static constexpr std::pair<char, TJclRegExOption> kLetters[] = {
      {'i', TJclRegExOption::roIgnoreCase},
      {'m', TJclRegExOption::roMultiLine},
      {'x', TJclRegExOption::roExtended},
      {'A', TJclRegExOption::roAnchored},
  };
  platform::TJclRegExOptions options;
  // Letters count by case: "a" adds nothing, while "A" anchors.
  for (char c : AOption)
    for (const auto& [letter, option] : kLetters)
      if (c == letter) options += option;
  return options;
}

int32_t listGrouped(const std::string& AString, const std::string& ARegExr, std::string_view AOption,
                    platform::TJclStringList& AGrouped) {
  platform::TJclAnsiRegEx regex;
  regex.Options = string2Opts(AOption);
  regex.Compile(ARegExr, true);
  if (!regex.Match(AString)) return 0;
  for (int i = 0; i < regex.CaptureCount(); ++i) AGrouped.Add(regex.Captures(i));
  // Items already there count too: two old ones plus a match whose one group took part give 4.
  return static_cast<int32_t>(AGrouped.Count());
}

}  // namespace runner
