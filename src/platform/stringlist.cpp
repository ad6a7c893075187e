#include "platform/stringlist.h"

#include "platform/filewriter.h"

namespace platform {

namespace {
constexpr std::string_view kLineEnd = "\r\n";
}

TJclStringList TJclStringList::FromText(std::string_view text) {
  TJclStringList list;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    list.Add(std::string(text.substr(start, end - start)));
    if (end == text.size()) break;
    bool crlf = text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n';
    start = end + (crlf ? 2 : 1);
  }
  return list;
}

std::string TJclStringList::Join(std::string_view sep) const {
  std::string out;
  std::size_t size = 0;
  for (const auto& s : items_) size += s.size() + sep.size();
  out.reserve(size);
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (i != 0) out.append(sep);
    out.append(items_[i]);
  }
  return out;
}

std::string TJclStringList::Text() const {
  std::string out = Join(kLineEnd);
  if (!items_.empty()) out.append(kLineEnd);
  return out;
}

void TJclStringList::SaveToFile(const std::string& path) const {
  TFileWriter file(path);
  for (const auto& s : items_) {
    file.write(s);
    file.write(kLineEnd);
  }
  file.flush();
}

}  // namespace platform
