#pragma once
// Cuts a byte stream, received in chunks of any size, into lines.
//
// A line ends at LF, or at a CR that is not followed by LF; CR LF is one line
// end. A line ended by such a lone CR is dropped. Lines are delivered without
// their line end; an empty line is delivered as an empty text. A CR at the end
// of a chunk waits for the next byte. At the end of the stream a rest without
// line end is delivered, unless it ends with a CR.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

// A delivered line lies in the cutter's buffers: it is valid during the call.
using TOutputLineCallback = std::function<void(std::string_view line)>;

// Asked before the line being cut (not yet delivered) grows to pendingBytes:
// answers the most bytes that line may take (at least pendingBytes), or
// throws to refuse. A caller that bounds what it keeps counts that line too.
using TPendingLineCallback = std::function<std::size_t(std::size_t pendingBytes)>;

class TLineCutter {
 public:
  // Without pendingLine the line being cut may grow without bound.
  explicit TLineCutter(TPendingLineCallback pendingLine = nullptr) : pendingLine_(std::move(pendingLine)) {}
  void Feed(const char* data, std::size_t size, const TOutputLineCallback& deliver);
  void Finish(const TOutputLineCallback& deliver);
  // The bytes of the line being cut, not yet delivered.
  std::size_t PendingSize() const { return pending_.size(); }

 private:
  static constexpr std::size_t kKeptCapacity = 64 * 1024;
  void release();
  // Appends to the line being cut, once pendingLine_ agrees; its buffer
  // grows by doubling, but never past what pendingLine_ answers.
  void keep(const char* from, const char* to);

  TPendingLineCallback pendingLine_;
  // Holds no LF, and a CR only as its last byte.
  std::string pending_;
};

}  // namespace platform
