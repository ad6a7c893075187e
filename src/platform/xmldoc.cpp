#include "platform/xmldoc.h"

#include <windows.h>

#include <climits>
#include <utility>
#include <vector>

#include "platform/filewriter.h"
#include "platform/oserror.h"

namespace platform {

namespace {

// For one name or text at a time, never the whole document: a text that
// ends in half a double-byte character would take the markup after it along.
std::string ansiToUtf8(const std::string& ansi) {
  if (ansi.empty()) return {};
  if (ansi.size() > INT_MAX)
    raiseOSError("Cannot convert a text of the document to UTF-8", ERROR_NOT_ENOUGH_MEMORY);
  int len = static_cast<int>(ansi.size());
  int wideLen = MultiByteToWideChar(CP_ACP, 0, ansi.data(), len, nullptr, 0);
  std::wstring wide(wideLen, L'\0');
  if (wideLen == 0 || !MultiByteToWideChar(CP_ACP, 0, ansi.data(), len, wide.data(), wideLen))
    raiseOSError("Cannot convert a text of the document to UTF-8", GetLastError());
  int utf8Len = WideCharToMultiByte(CP_UTF8, 0, wide.data(), wideLen, nullptr, 0, nullptr, nullptr);
  std::string utf8(utf8Len, '\0');
  if (utf8Len == 0 ||
      !WideCharToMultiByte(CP_UTF8, 0, wide.data(), wideLen, utf8.data(), utf8Len, nullptr, nullptr))
    raiseOSError("Cannot convert a text of the document to UTF-8", GetLastError());
  return utf8;
}

class TXmlElement final : public IXmlElement {
 public:
  explicit TXmlElement(std::string name) : name_(std::move(name)) {}

  const std::string& NodeName() const override { return name_; }

  IXmlElementPtr EnsureChild(std::string_view name) override {
    if (auto found = findChild(name)) return found;
    // An element holds a text or children, never both: the text goes before the first child comes,
    // and write relies on this, as it leaves out the text once there are children.
    text_.clear();
    return children_.emplace_back(std::make_shared<TXmlElement>(std::string(name)));
  }

  std::string Values(std::string_view name) const override {
    auto found = findChild(name);
    return found ? found->text_ : std::string();
  }

  void SetValues(std::string_view name, std::string text) override {
    // The cast holds because children_ is filled only by EnsureChild, which makes TXmlElement
    // objects.
    auto child = std::static_pointer_cast<TXmlElement>(EnsureChild(name));
    child->children_.clear();
    child->text_ = std::move(text);
  }

  void write(std::string& out, int level) const {
    out += "\r\n";
    out.append(level, '\t');
    const std::string name = ansiToUtf8(name_);
    out += '<' + name + '>';
    if (children_.empty()) {
      appendEscaped(out, ansiToUtf8(text_));
    } else {
      for (auto& child : children_) child->write(out, level + 1);
      out += "\r\n";
      out.append(level, '\t');
    }
    out += "</" + name + '>';
  }

  static void appendEscaped(std::string& out, std::string_view text) {
    for (char c : text) {
      switch (c) {
        case '"':
          out += "&quot;";
          break;
        case '&':
          out += "&amp;";
          break;
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        default:
          out += c;
      }
    }
  }

 private:
  std::shared_ptr<TXmlElement> findChild(std::string_view name) const {
    for (auto& child : children_)
      if (child->name_ == name) return child;
    return nullptr;
  }

  std::string name_;
  std::string text_;
  std::vector<std::shared_ptr<TXmlElement>> children_;
};

class TXmlDocument final : public IXmlDocument {
 public:
  explicit TXmlDocument(std::string rootName) : root_(std::make_shared<TXmlElement>(std::move(rootName))) {}

  IXmlElementPtr DocumentElement() const override { return root_; }

  void Save(const std::string& fileName, const SaveOptions& options) const override {
    std::string text = "<?xml";
    for (auto [name, value] : {std::pair{"version", "1.0"}, std::pair{"encoding", "UTF-8"}}) {
      text += std::string(" ") + name + "=\"";
      TXmlElement::appendEscaped(text, value);
      text += '"';
    }
    text += "?>";
    root_->write(text, 0);
    TFileWriter file(fileName, options);
    file.write(text);
    file.commit();
  }

 private:
  std::shared_ptr<TXmlElement> root_;
};

}  // namespace

IXmlDocumentPtr CreateXmlDocument(std::string rootName) {
  return std::make_shared<TXmlDocument>(std::move(rootName));
}

}  // namespace platform
