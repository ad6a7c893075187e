#include "platform/linecutter.h"

#include <algorithm>

#include "platform/linefind.h"

namespace platform {

void TLineCutter::Feed(const char* data, std::size_t size, const TOutputLineCallback& deliver) {
  const char* p = data;
  const char* end = data + size;
  if (p == end) return;

  if (!pending_.empty() && pending_.back() == '\r') {
    pending_.pop_back();
    if (*p == '\n') {
      ++p;
      deliver(pending_);
    }
    release();
  }

  while (p != end) {
    const char* stop = findLineEnd(p, end);
    if (stop == end) break;
    if (*stop == '\r') {
      if (stop + 1 == end) {
        // The next chunk decides whether this CR starts CR LF.
        keep(p, stop + 1);
        return;
      }
      if (stop[1] != '\n') {
        release();
        p = stop + 1;
        continue;
      }
    }
    if (pending_.empty()) {
      deliver(std::string_view(p, stop - p));
    } else {
      keep(p, stop);
      deliver(pending_);
      release();
    }
    p = stop + (*stop == '\r' ? 2 : 1);
  }
  keep(p, end);
}

void TLineCutter::Finish(const TOutputLineCallback& deliver) {
  if (!pending_.empty() && pending_.back() != '\r') deliver(pending_);
  release();
}

void TLineCutter::keep(const char* from, const char* to) {
  if (from == to) return;
  const std::size_t size = pending_.size() + static_cast<std::size_t>(to - from);
  const std::size_t most = pendingLine_ ? pendingLine_(size) : pending_.max_size();
  if (size > pending_.capacity()) {
    // Into a new buffer of exactly that size: reserve on the buffer itself
    // would round up to twice its capacity, past what may be left.
    std::string grown;
    grown.reserve(std::min(std::max(size, 2 * pending_.capacity()), most));
    grown.append(pending_);
    pending_.swap(grown);
  }
  pending_.append(from, to);
}

void TLineCutter::release() {
  // A long line's buffer is not kept for the short ones after it.
  if (pending_.capacity() > kKeptCapacity)
    std::string().swap(pending_);
  else
    pending_.clear();
}

}  // namespace platform
