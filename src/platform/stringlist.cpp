#include "platform/stringlist.h"

#include <algorithm>
#include <stdexcept>

#include "platform/filewriter.h"

namespace platform {

namespace {
constexpr std::string_view kLineEnd = "\r\n";
// Blocks start small, for the many short lists, and double up to this size;
// a longer line gets a block of its own size.
constexpr std::size_t kFirstBlock = 256;
constexpr std::size_t kLargestBlock = 1024 * 1024;
}  // namespace

// A copied block's capacity is its size, not the original's: the count of
// held bytes is taken from the copies.
TJclStringList::TJclStringList(const TJclStringList& other)
    : blocks_(other.blocks_), blockStarts_(other.blockStarts_), ends_(other.ends_), size_(other.size_) {
  for (const std::string& block : blocks_) blockBytes_ += block.capacity();
}

TJclStringList::TJclStringList(TJclStringList&& other) noexcept
    : blocks_(std::move(other.blocks_)),
      blockStarts_(std::move(other.blockStarts_)),
      ends_(std::move(other.ends_)),
      size_(std::exchange(other.size_, 0)),
      blockBytes_(std::exchange(other.blockBytes_, 0)) {}

TJclStringList& TJclStringList::operator=(TJclStringList other) noexcept {
  std::swap(blocks_, other.blocks_);
  std::swap(blockStarts_, other.blockStarts_);
  std::swap(ends_, other.ends_);
  std::swap(size_, other.size_);
  std::swap(blockBytes_, other.blockBytes_);
  return *this;
}

TJclStringList TJclStringList::FromText(std::string_view text) {
  TJclStringList list;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    list.Add(text.substr(start, end - start));
    if (end == text.size()) break;
    bool crlf = text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n';
    start = end + (crlf ? 2 : 1);
  }
  return list;
}

void TJclStringList::reserveFor(std::size_t n) {
  if (!blocks_.empty() && blocks_.back().capacity() - blocks_.back().size() >= n) return;
  std::size_t capacity =
      blocks_.empty() ? kFirstBlock : std::min(kLargestBlock, 2 * blocks_.back().capacity());
  std::string block;
  block.reserve(std::max(capacity, n));
  blockStarts_.push_back(size_);
  blocks_.push_back(std::move(block));
  blockBytes_ += blocks_.back().capacity();
}

void TJclStringList::Add(std::string_view s) {
  reserveFor(s.size() + kLineEnd.size());
  ends_.push_back(size_ + s.size() + kLineEnd.size());
  std::string& block = blocks_.back();
  block.append(s);
  block.append(kLineEnd);
  size_ = ends_.back();
}

void TJclStringList::Clear() {
  // The first block stays for reuse: a list cleared for every line of a run
  // then allocates nothing.
  if (blocks_.size() > 1) {
    blocks_.resize(1);
    blockStarts_.resize(1);
  }
  if (!blocks_.empty()) blocks_[0].clear();
  blockBytes_ = blocks_.empty() ? 0 : blocks_[0].capacity();
  ends_.clear();
  size_ = 0;
}

std::string_view TJclStringList::operator[](std::size_t i) const {
  if (i >= ends_.size()) throw std::out_of_range("TJclStringList index out of range");
  const std::size_t start = i == 0 ? 0 : ends_[i - 1];
  const std::size_t b =
      std::upper_bound(blockStarts_.begin(), blockStarts_.end(), start) - blockStarts_.begin() - 1;
  return std::string_view(blocks_[b]).substr(start - blockStarts_[b], ends_[i] - start - kLineEnd.size());
}

std::vector<std::string> TJclStringList::items() const {
  std::vector<std::string> out;
  out.reserve(Count());
  for (std::size_t i = 0; i < Count(); ++i) out.emplace_back((*this)[i]);
  return out;
}

std::string TJclStringList::Join(std::string_view sep) const {
  if (sep == kLineEnd) {
    std::string out = Text();
    if (!out.empty()) out.resize(out.size() - kLineEnd.size());
    return out;
  }
  std::string out;
  out.reserve(size_ + Count() * sep.size());
  for (std::size_t i = 0; i < Count(); ++i) {
    if (i != 0) out.append(sep);
    out.append((*this)[i]);
  }
  return out;
}

std::string TJclStringList::Text() const {
  std::string out;
  out.reserve(size_);
  for (const auto& block : blocks_) out.append(block);
  return out;
}

void TJclStringList::SaveToFile(const std::string& path, const BusyFilePause& busyPause) const {
  TFileWriter file(path, {.busyPause = busyPause});
  for (const auto& block : blocks_) file.write(block);
  file.commit();
}

}  // namespace platform
