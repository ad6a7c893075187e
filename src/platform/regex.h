#pragma once
// Regular expressions over PCRE 8 (8-bit API): patterns and subjects are byte
// strings, matched with PCRE's built-in character tables.
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/exceptions.h"

struct real_pcre;
struct pcre_extra;

namespace platform {

enum class TJclRegExOption { roIgnoreCase, roMultiLine, roExtended, roAnchored };

class TJclRegExOptions {
 public:
  constexpr TJclRegExOptions() = default;
  constexpr TJclRegExOptions(std::initializer_list<TJclRegExOption> options) {
    for (auto o : options) *this += o;
  }
  constexpr TJclRegExOptions& operator+=(TJclRegExOption o) {
    bits_ |= bit(o);
    return *this;
  }
  constexpr bool contains(TJclRegExOption o) const { return (bits_ & bit(o)) != 0; }
  constexpr bool operator==(const TJclRegExOptions&) const = default;

 private:
  static constexpr unsigned bit(TJclRegExOption o) { return 1u << static_cast<unsigned>(o); }
  unsigned bits_ = 0;
};

// A PCRE failure: the PCRE error code and its text.
class EPCREError : public Exception {
 public:
  explicit EPCREError(int errorCode);
  int ErrorCode() const { return errorCode_; }

 private:
  int errorCode_;
};

// The text for a PCRE error code.
std::string pcreErrorMessage(int errorCode);

class TJclAnsiRegEx {
 public:
  TJclAnsiRegEx();
  ~TJclAnsiRegEx();
  TJclAnsiRegEx(const TJclAnsiRegEx&) = delete;
  TJclAnsiRegEx& operator=(const TJclAnsiRegEx&) = delete;

  // Used by the next Compile and Match.
  TJclRegExOptions Options;

  // Compiles with the built-in tables, optionally studies (never with JIT).
  // An empty pattern throws EPCREError -2; a pattern that PCRE rejects leaves
  // no compiled pattern and answers false.
  bool Compile(const std::string& pattern, bool Study);

  // One match over the whole subject from startOffset (1 is its first byte).
  // Answers false without a match; any other PCRE failure, no compiled
  // pattern included (-2), throws EPCREError. The subject is not copied: it
  // must outlive the captures read from it.
  //
  // The match may take kBaseMatchLimit + kMatchStepsPerByte steps per byte
  // of the subject, and recurse kMatchDepthLimit deep.
  bool Match(std::string_view subject, int startOffset = 1);

  // After a match: the highest-numbered group that took part, plus one.
  int CaptureCount() const { return captureCount_; }
  // Group i of the last match (0 is the whole match); empty for a group that
  // did not take part.
  std::string Captures(int index) const { return std::string(CapturedText(index)); }
  // The same, as a view into the subject.
  std::string_view CapturedText(int index) const;

  // PCRE's own default limit, for a short subject.
  static constexpr unsigned long kBaseMatchLimit = 10000000;
  // A greedy group backtracks one step per byte; the line pattern of the
  // runner takes at most three such passes over its subject.
  static constexpr unsigned long kMatchStepsPerByte = 4;
  // PCRE recurses on the thread's stack, a few hundred bytes a level; the
  // line pattern needs six levels, whatever the subject's length.
  static constexpr unsigned long kMatchDepthLimit = 500;

 private:
  struct CodeDeleter {
    void operator()(real_pcre* code) const;
  };
  struct ExtraDeleter {
    void operator()(pcre_extra* extra) const;
  };

  std::unique_ptr<real_pcre, CodeDeleter> code_;
  std::unique_ptr<pcre_extra, ExtraDeleter> extra_;
  std::vector<int> vector_;
  std::string_view subject_;
  int captureCount_ = 0;
};

}  // namespace platform
