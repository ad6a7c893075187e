#include "runner/regexutl.h"

namespace runner {

using platform::TJclRegExOption;

platform::TJclRegExOptions string2Opts(std::string_view AOption) {
  platform::TJclRegExOptions options;
  for (char c : AOption) {
    switch (c) {
      case 'i':
        options += TJclRegExOption::roIgnoreCase;
        break;
      case 'm':
        options += TJclRegExOption::roMultiLine;
        break;
      case 'x':
        options += TJclRegExOption::roExtended;
        break;
      case 'A':
        options += TJclRegExOption::roAnchored;
        break;
      default:
        break;
    }
  }
  return options;
}

int32_t listGrouped(const std::string& AString, const std::string& ARegExr, std::string_view AOption,
                    platform::TJclStringList& AGrouped) {
  platform::TJclAnsiRegEx regex;
  regex.Options = string2Opts(AOption);
  regex.Compile(ARegExr, true);
  if (!regex.Match(AString)) return 0;
  for (int i = 0; i < regex.CaptureCount(); ++i) AGrouped.Add(regex.Captures(i));
  return static_cast<int32_t>(AGrouped.Count());
}

}  // namespace runner
