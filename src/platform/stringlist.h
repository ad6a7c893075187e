#pragma once
// An ordered list of 8-bit texts.
//
// The lines lie in a few large blocks, each line followed by CR LF, rather
// than in a heap block each: a run's output may be a million lines, and the
// blocks are the list's text as it is saved.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/filewriter.h"

namespace platform {

class TJclStringList {
 public:
  // What one line costs in its place in the index of lines.
  static constexpr std::size_t kLineCost = sizeof(std::size_t);

  TJclStringList() = default;
  TJclStringList(const TJclStringList& other) = default;
  TJclStringList(TJclStringList&& other) noexcept;
  TJclStringList& operator=(TJclStringList other) noexcept;
  // The lines of a text: cut at CR LF, LF or a lone CR; a final line end
  // adds no empty line.
  static TJclStringList FromText(std::string_view text);

  void Add(std::string_view s);
  // One item per argument.
  template <class... T>
  void AddArgs(const T&... s) {
    (Add(std::string_view(s)), ...);
  }
  void Clear();
  std::size_t Count() const { return ends_.size(); }
  // Valid until the list changes; throws std::out_of_range.
  std::string_view operator[](std::size_t i) const;
  std::vector<std::string> items() const;

  // The items with sep between them and none after the last.
  std::string Join(std::string_view sep) const;
  // Every item followed by CR LF.
  std::string Text() const;
  // Creates or replaces the file and writes Text(); throws EOSError. The
  // pause runs between the tries on a file that another program holds.
  void SaveToFile(const std::string& path, const BusyFilePause& busyPause = {}) const;

  // What the list counts of its lines: their bytes, each with its CR LF
  // and kLineCost.
  std::size_t CountedBytes() const { return size_ + ends_.size() * kLineCost; }
  // What a line adds to CountedBytes().
  static std::size_t countedBytes(std::string_view line) { return line.size() + 2 + kLineCost; }
  // A list that is kept within `bytes` (CountedBytes) reserves no room past
  // them: its blocks and its index grow by at most what is left.
  void LimitGrowthTo(std::size_t bytes) { limit_ = bytes; }

 private:
  // Room for n more bytes at the end of the last block.
  void reserveFor(std::size_t n);
  // Room for one more line end in the index.
  void reserveLine();
  std::size_t left() const { return limit_ > CountedBytes() ? limit_ - CountedBytes() : 0; }

  std::vector<std::string> blocks_;
  std::vector<std::size_t> blockStarts_;  // where each block begins in Text()
  std::vector<std::size_t> ends_;         // where each line's CR LF ends in Text()
  std::size_t size_ = 0;                  // the bytes of Text()
  std::size_t nextBlock_ = 0;             // the capacity of the next block of short lines
  std::size_t limit_ = static_cast<std::size_t>(-1);
};

}  // namespace platform
