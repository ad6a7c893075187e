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

namespace platform {

// A delivered line lies in the cutter's buffers: it is valid during the call.
using TOutputLineCallback = std::function<void(std::string_view line)>;

class TLineCutter {
 public:
  void Feed(const char* data, std::size_t size, const TOutputLineCallback& deliver);
  void Finish(const TOutputLineCallback& deliver);
  // The bytes of the line being cut, not yet delivered.
  std::size_t PendingSize() const { return pending_.size(); }

 private:
  static constexpr std::size_t kKeptCapacity = 64 * 1024;
  void release();

  // Holds no LF, and a CR only as its last byte.
  std::string pending_;
};

}  // namespace platform
