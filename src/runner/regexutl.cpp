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

std::vector<std::string_view> matchGrouped(std::string_view AString, const std::string& ARegExr,
                                           std::string_view AOption) {
  platform::TJclAnsiRegEx regex;
  regex.Options = string2Opts(AOption);
  regex.Compile(ARegExr, true);
  std::vector<std::string_view> groups;
  if (!regex.Match(AString)) return groups;
  for (int i = 0; i < regex.CaptureCount(); ++i) groups.push_back(regex.CapturedText(i));
  return groups;
}

int32_t listGrouped(std::string_view AString, const std::string& ARegExr, std::string_view AOption,
                    platform::TJclStringList& AGrouped) {
  const std::vector<std::string_view> groups = matchGrouped(AString, ARegExr, AOption);
  if (groups.empty()) return 0;
  for (std::string_view group : groups) AGrouped.Add(group);
  return static_cast<int32_t>(AGrouped.Count());
}

}  // namespace runner
