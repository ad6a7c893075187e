#pragma once
// A small XML document: elements that hold either one text or child
// elements, built in memory and saved in an indented form.
//
// Texts are 8-bit strings in the system's ANSI code page; the save converts
// each name and text on its own to UTF-8, so that a text ending in half a
// double-byte character cannot take markup with it. The saved form: the declaration, then each element
// on a line of its own (CR LF before it, one TAB per level), a text element
// with its text on the same line, no self-closing tags, no line break at the
// end, no byte-order mark. Only " & < > are escaped.
#include <memory>
#include <string>
#include <string_view>

#include "platform/filewriter.h"

namespace platform {

class IXmlElement;
using IXmlElementPtr = std::shared_ptr<IXmlElement>;

class IXmlElement {
 public:
  virtual ~IXmlElement() = default;
  virtual const std::string& NodeName() const = 0;
  // The first child element of that name; a new empty one appended as the
  // last child when there is none. An element that held a text holds child
  // elements from then on.
  virtual IXmlElementPtr EnsureChild(std::string_view name) = 0;
  // The text of the first child element of that name; empty when none.
  virtual std::string Values(std::string_view name) const = 0;
  // The first child element of that name gets text as its whole content (its
  // child elements go); when there is none, one is appended with the text.
  virtual void SetValues(std::string_view name, std::string text) = 0;
};

class IXmlDocument {
 public:
  virtual ~IXmlDocument() = default;
  virtual IXmlElementPtr DocumentElement() const = 0;
  // Creates or replaces the file through TFileWriter. Throws EOSError naming
  // the file and the system's reason.
  virtual void Save(const std::string& fileName, const SaveOptions& options = {}) const = 0;
};
using IXmlDocumentPtr = std::shared_ptr<IXmlDocument>;

// A document with the declaration version "1.0", encoding "UTF-8" and an
// empty root element of that name.
IXmlDocumentPtr CreateXmlDocument(std::string rootName);

}  // namespace platform
