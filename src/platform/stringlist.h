#pragma once
// An ordered list of 8-bit texts.
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class TJclStringList {
 public:
  TJclStringList() = default;
  // The lines of a text: cut at CR LF, LF or a lone CR; a final line end
  // adds no empty line.
  static TJclStringList FromText(std::string_view text);

  void Add(std::string s) { items_.push_back(std::move(s)); }
  // One item per argument.
  template <class... T>
  void AddArgs(T&&... s) {
    (items_.emplace_back(std::forward<T>(s)), ...);
  }
  void Clear() { items_.clear(); }
  std::size_t Count() const { return items_.size(); }
  const std::string& operator[](std::size_t i) const { return items_.at(i); }
  const std::vector<std::string>& items() const { return items_; }
  std::vector<std::string>& items() { return items_; }

  // The items with sep between them and none after the last.
  std::string Join(std::string_view sep) const;
  // Every item followed by CR LF.
  std::string Text() const;
  // Creates or replaces the file and writes Text(); throws EOSError.
  void SaveToFile(const std::string& path) const;

 private:
  std::vector<std::string> items_;
};

}  // namespace platform
