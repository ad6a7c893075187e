#include "platform/regex.h"

#include <pcre.h>

#include <algorithm>
#include <climits>
#include <iterator>

namespace platform {

namespace {

int compileOptions(const TJclRegExOptions& o) {
  int flags = 0;
  if (o.contains(TJclRegExOption::roIgnoreCase)) flags |= PCRE_CASELESS;
  if (o.contains(TJclRegExOption::roMultiLine)) flags |= PCRE_MULTILINE;
  if (o.contains(TJclRegExOption::roExtended)) flags |= PCRE_EXTENDED;
  return flags;
}

int matchOptions(const TJclRegExOptions& o) {
  return o.contains(TJclRegExOption::roAnchored) ? PCRE_ANCHORED : 0;
}

}  // namespace

std::string pcreErrorMessage(int errorCode) {
  // Indexed by -errorCode.
  static const char* const texts[] = {
      nullptr,
      "No match",
      "Required value is null",
      "Bad option",
      "Bad magic number",
      "Unknown opcode",
      "Out of memory",
      "No such substring",
      "Match limit",
      "Callout failed",
      "Bad UTF-8 text",
      "Bad UTF-8 offset",
      "Partial match",
      "Partial matching not possible",
      "Internal error",
      "Bad count",
      "Item not supported by DFA matching",
      "Condition not supported by DFA matching",
      "Match limit not supported by DFA matching",
      "DFA workspace too small",
      "Recursion in DFA matching",
      "Recursion limit",
      "Null work space limit",
      "Bad newline option",
      "Bad offset",
      "Short UTF-8 text",
      "Recursion loop",
      "JIT stack limit",
      "Pattern compiled in the wrong mode",
      "Pattern compiled with other endianness",
      "DFA restart not possible",
      "Bad JIT option",
      "Bad length",
      "Value not set",
  };
  // Zero, positive codes and codes beyond the table get the numbered text: -8 gives "Match limit",
  // -99 gives "PCRE error -99".
  if (errorCode < 0 && -errorCode < static_cast<int>(std::size(texts))) return texts[-errorCode];
  return "PCRE error " + std::to_string(errorCode);
}

EPCREError::EPCREError(int errorCode) : Exception(pcreErrorMessage(errorCode)), errorCode_(errorCode) {}

void TJclAnsiRegEx::CodeDeleter::operator()(real_pcre* code) const { pcre_free(code); }

void TJclAnsiRegEx::ExtraDeleter::operator()(pcre_extra* extra) const { pcre_free_study(extra); }

TJclAnsiRegEx::TJclAnsiRegEx() = default;
TJclAnsiRegEx::~TJclAnsiRegEx() = default;

bool TJclAnsiRegEx::Compile(const std::string& pattern, bool Study) {
  // The old state goes first, so after a failed compile Captures throws instead of answering from
  // an earlier match.
  extra_.reset();
  code_.reset();
  vector_.clear();
  captureCount_ = 0;
  if (pattern.empty()) throw EPCREError(PCRE_ERROR_NULL);

  int errorCode = 0;
  const char* errorText = nullptr;
  int errorOffset = 0;
  code_.reset(
      pcre_compile2(pattern.c_str(), compileOptions(Options), &errorCode, &errorText, &errorOffset, nullptr));
  if (!code_) return false;
  // pcre_study may answer null when it finds nothing useful; pcre_exec accepts that.
  if (Study) extra_.reset(pcre_study(code_.get(), 0, &errorText));
  int groups = 0;
  pcre_fullinfo(code_.get(), extra_.get(), PCRE_INFO_CAPTURECOUNT, &groups);
  // PCRE wants three ints per group, two for the offsets and one as work space: two groups and the
  // whole match take 9.
  vector_.assign(3 * (groups + 1), 0);
  return true;
}

bool TJclAnsiRegEx::Match(std::string_view subject, int startOffset) {
  captureCount_ = 0;
  // The study's data, when there is any, with limits of our own.
  pcre_extra limits = extra_ ? *extra_ : pcre_extra{};
  limits.flags |= PCRE_EXTRA_MATCH_LIMIT | PCRE_EXTRA_MATCH_LIMIT_RECURSION;
  const unsigned long long steps =
      kBaseMatchLimit + kMatchStepsPerByte * static_cast<unsigned long long>(subject.size());
  limits.match_limit = static_cast<unsigned long>(std::min<unsigned long long>(steps, ULONG_MAX));
  limits.match_limit_recursion = kMatchDepthLimit;
  // Without a compiled pattern PCRE itself answers PCRE_ERROR_NULL.
  int rc = pcre_exec(code_.get(), &limits, subject.data(), static_cast<int>(subject.size()), startOffset - 1,
                     matchOptions(Options), vector_.data(), static_cast<int>(vector_.size()));
  if (rc == PCRE_ERROR_NOMATCH) return false;
  if (rc < 0) throw EPCREError(rc);
  subject_ = subject;
  captureCount_ = rc;
  return true;
}

std::string_view TJclAnsiRegEx::CapturedText(int index) const {
  if (index < 0 || index >= captureCount_) throw ERangeError();
  int start = vector_[2 * index];
  int end = vector_[2 * index + 1];
  if (start < 0) return {};
  return subject_.substr(start, end - start);
}

}  // namespace platform
