#include "platform/stringlist.h"

#include <algorithm>
#include <stdexcept>

#include "platform/filewriter.h"

namespace platform {

namespace {
constexpr std::string_view kLineEnd = "\r\n";
// Blocks of short lines start small, for the many short lists, and double
// up to this size; a line longer than kOwnBlockLine gets a block of exactly
// its size.
constexpr std::size_t kFirstBlock = 256;
constexpr std::size_t kLargestBlock = 1024 * 1024;
constexpr std::size_t kOwnBlockLine = kLargestBlock / 4;
}  // namespace

TJclStringList::TJclStringList(TJclStringList&& other) noexcept
    : blocks_(std::move(other.blocks_)),
      blockStarts_(std::move(other.blockStarts_)),
      ends_(std::move(other.ends_)),
      size_(std::exchange(other.size_, 0)),
      nextBlock_(std::exchange(other.nextBlock_, 0)),
      limit_(other.limit_) {}

TJclStringList& TJclStringList::operator=(TJclStringList other) noexcept {
  std::swap(blocks_, other.blocks_);
  std::swap(blockStarts_, other.blockStarts_);
  std::swap(ends_, other.ends_);
  std::swap(size_, other.size_);
  std::swap(nextBlock_, other.nextBlock_);
  std::swap(limit_, other.limit_);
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
    // CR LF is one line end, a lone CR or LF another: "a\r\n\nb" gives "a", "" and "b". A line end
    // that closes the text adds no empty line.
    bool crlf = text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n';
    start = end + (crlf ? 2 : 1);
  }
  return list;
}

void TJclStringList::reserveFor(std::size_t n) {
  if (!blocks_.empty()) {
    std::string& last = blocks_.back();
    const std::size_t slack = last.capacity() - last.size();
    if (slack >= n) return;
    // A block left with much room is given back down to its size: what the
    // list holds stays near what it counts, whatever the lines' lengths.
    if (slack > last.capacity() / 8) std::string(last).swap(last);
  }
  std::size_t capacity = n;
  if (n <= kOwnBlockLine) {
    nextBlock_ = nextBlock_ == 0 ? kFirstBlock : std::min(kLargestBlock, 2 * nextBlock_);
    capacity = std::max(n, std::min(nextBlock_, left()));
  }
  std::string block;
  block.reserve(capacity);
  blockStarts_.push_back(size_);
  blocks_.push_back(std::move(block));
}

void TJclStringList::reserveLine() {
  if (ends_.size() < ends_.capacity()) return;
  // Doubling, but never for more lines than what is left could still hold.
  const std::size_t linesLeft = left() / countedBytes({});
  const std::size_t more =
      std::max<std::size_t>(1, std::min(std::max<std::size_t>(16, ends_.size()), linesLeft));
  ends_.reserve(ends_.size() + more);
}

void TJclStringList::Add(std::string_view s) {
  reserveFor(s.size() + kLineEnd.size());
  reserveLine();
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
  ends_.clear();
  size_ = 0;
}

std::string_view TJclStringList::operator[](std::size_t i) const {
  if (i >= ends_.size()) throw std::out_of_range("TJclStringList index out of range");
  const std::size_t start = i == 0 ? 0 : ends_[i - 1];
  // The block before the first one that starts beyond the line holds it: with starts 0 and 250,
  // offset 250 is in block 1. Of blocks with equal starts the last is taken, which is right when
  // an emptied first block was too small for the line.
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
  // The stored text already has this separator; just the last one is cut off.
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
