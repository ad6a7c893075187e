#include <gtest/gtest.h>
#include <windows.h>

#include <map>
#include <vector>

#include "platform/exceptions.h"
#include "platform/filesecurity.h"
#include "platform/xmldoc.h"
#include "support/accesslists.h"
#include "support/testfiles.h"

using platform::CreateXmlDocument;
using platform::IXmlDocumentPtr;
using testing_support::readFile;
using testing_support::ScratchFolder;
using namespace testing_support;

namespace {

const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

class XmlDocTest : public ::testing::Test {
 protected:
  std::string saved(const IXmlDocumentPtr& doc, platform::SaveOptions options = {}) {
    doc->Save(path, options);
    return readFile(path);
  }
  ScratchFolder dir;
  // Built from dir, so it must stay declared after it: members are initialised in order of
  // declaration.
  std::string path = dir.file("doc.xml");
};

// Our own conversion of an ANSI text, for the expectation.
std::string ansiToUtf8(const std::string& s) {
  // Reserves one UTF-16 unit per input byte, then four UTF-8 bytes per unit, and shrinks each
  // buffer to the count returned. Under code page 1252, E9 becomes one unit and then the two bytes
  // C3 A9.
  std::wstring w(s.size(), L'\0');
  w.resize(MultiByteToWideChar(CP_ACP, 0, s.data(), s.size(), w.data(), w.size()));
  std::string u(w.size() * 4, '\0');
  u.resize(WideCharToMultiByte(CP_UTF8, 0, w.data(), w.size(), u.data(), u.size(), nullptr, nullptr));
  return u;
}

TEST_F(XmlDocTest, EmptyRootIsDeclarationAndOneLine) {
  EXPECT_EQ(saved(CreateXmlDocument("root")), kDecl + "\r\n<root></root>");
}

TEST_F(XmlDocTest, NestedDocumentIsIndentedOneTabPerLevel) {
  auto doc = CreateXmlDocument("root");
  auto root = doc->DocumentElement();
  root->SetValues("a", "x");
  auto c = root->EnsureChild("c");
  // An empty value still creates its element, written as an opening and a closing tag on one line.
  c->SetValues("d", "");
  c->EnsureChild("e")->SetValues("f", "y");
  root->SetValues("g", "z");
  EXPECT_EQ(saved(doc), kDecl +
                            "\r\n<root>\r\n\t<a>x</a>\r\n\t<c>\r\n\t\t<d></d>\r\n\t\t<e>\r\n\t\t\t<f>y</f>"
                            "\r\n\t\t</e>\r\n\t</c>\r\n\t<g>z</g>\r\n</root>");
}

// Escaping does not look for entities that are already there, so "&amp;" becomes "&amp;amp;".
// Apostrophes, line ends, control characters and NUL are written as they are. The cases with a NUL
// give their length, since a plain literal would stop at it.
TEST_F(XmlDocTest, EscapesOnlyQuoteAmpersandAndAngleBrackets) {
  struct Case {
    std::string value, written;
  };
  const std::vector<Case> cases = {
      {"\"", "&quot;"},
      {"&", "&amp;"},
      {"<", "&lt;"},
      {">", "&gt;"},
      {"a&b<c>d\"e", "a&amp;b&lt;c&gt;d&quot;e"},
      {"&amp;", "&amp;amp;"},
      {"'", "'"},
      {"\t", "\t"},
      {"x\r\ny", "x\r\ny"},
      {std::string("\x01\x1f", 2), std::string("\x01\x1f", 2)},
      {std::string("n\0l", 3), std::string("n\0l", 3)},
  };
  for (const auto& c : cases) {
    auto doc = CreateXmlDocument("r");
    doc->DocumentElement()->SetValues("v", c.value);
    EXPECT_EQ(saved(doc), kDecl + "\r\n<r>\r\n\t<v>" + c.written + "</v>\r\n</r>") << "value: " << c.value;
  }
}

TEST_F(XmlDocTest, AnsiLettersAboveAsciiBecomeUtf8InTagsAndValues) {
  // A letter in every single-byte code page that Wine picks from the locale.
  const std::string letter = "\xE9";
  const std::string utf8 = ansiToUtf8(letter);
  ASSERT_GE(utf8.size(), 2u) << "code page " << GetACP();
  // For two known code pages the bytes are fixed here, so the expectation does not rest on the
  // helper alone.
  if (GetACP() == 1252) {
    EXPECT_EQ(utf8, "\xC3\xA9");
  } else if (GetACP() == 1251) {
    EXPECT_EQ(utf8, "\xD0\xB9");
  }

  auto doc = CreateXmlDocument("r" + letter);
  doc->DocumentElement()->SetValues("v", "a" + letter + "b");
  EXPECT_EQ(saved(doc), kDecl + "\r\n<r" + utf8 + ">\r\n\t<v>a" + utf8 + "b</v>\r\n</r" + utf8 + ">");
}

TEST_F(XmlDocTest, SaveReplacesALongerFileEntirely) {
  // Much longer than the new document, so a save that did not truncate would leave X characters at
  // the end.
  testing_support::writeFile(path, std::string(10000, 'X'));
  EXPECT_EQ(saved(CreateXmlDocument("r")), kDecl + "\r\n<r></r>");
}

TEST_F(XmlDocTest, ValuesReadsAndWritesDirectChildrenOnly) {
  auto doc = CreateXmlDocument("r");
  auto root = doc->DocumentElement();
  EXPECT_EQ(root->Values("missing"), "");
  root->EnsureChild("box")->SetValues("inner", "deep");
  EXPECT_EQ(root->Values("inner"), "");  // a grandchild is not found

  root->SetValues("inner", "top");  // appended as the last direct child
  root->SetValues("first", "1");
  root->SetValues("inner", "again");  // replaced in place
  EXPECT_EQ(root->Values("inner"), "again");
  EXPECT_EQ(root->EnsureChild("box")->Values("inner"), "deep");
  EXPECT_EQ(saved(doc),
            kDecl +
                "\r\n<r>\r\n\t<box>\r\n\t\t<inner>deep</inner>\r\n\t</box>\r\n\t<inner>again</inner>"
                "\r\n\t<first>1</first>\r\n</r>");
}

TEST_F(XmlDocTest, WritingAValueReplacesChildElements) {
  auto doc = CreateXmlDocument("r");
  auto root = doc->DocumentElement();
  auto box = root->EnsureChild("box");
  box->SetValues("a", "1");
  box->SetValues("b", "2");
  root->SetValues("box", "plain");
  EXPECT_EQ(root->Values("box"), "plain");
  // The element pointer taken before the overwrite can still be used, but the former children are
  // no longer found through it.
  EXPECT_EQ(box->Values("a"), "");
  EXPECT_EQ(saved(doc), kDecl + "\r\n<r>\r\n\t<box>plain</box>\r\n</r>");
  root->SetValues("box", "");  // an empty text is a value too
  EXPECT_EQ(saved(doc), kDecl + "\r\n<r>\r\n\t<box></box>\r\n</r>");
}

TEST_F(XmlDocTest, EnsureChildFindsTheExistingOrAppendsAtTheEnd) {
  auto doc = CreateXmlDocument("r");
  auto root = doc->DocumentElement();
  auto a = root->EnsureChild("a");
  root->SetValues("b", "2");
  // Compares pointers, so finding an element again must return the same object and not a second
  // wrapper around it.
  EXPECT_EQ(root->EnsureChild("a"), a);
  EXPECT_EQ(a->NodeName(), "a");
  auto c = root->EnsureChild("c");
  EXPECT_NE(c, a);
  EXPECT_EQ(saved(doc), kDecl + "\r\n<r>\r\n\t<a></a>\r\n\t<b>2</b>\r\n\t<c></c>\r\n</r>");
}

TEST_F(XmlDocTest, FileHeldOpenWithoutSharingCannotBeSaved) {
  // Held until the test ends; releasing it before Save would let the save succeed.
  auto lock = testing_support::holdWithoutSharing(path);
  try {
    CreateXmlDocument("r")->Save(path);
    FAIL() << "no exception";
  } catch (const platform::EOSError& e) {
    EXPECT_EQ(e.code(), ERROR_SHARING_VIOLATION);
    EXPECT_NE(e.message().find("\"" + path + "\""), std::string::npos) << e.message();
  }
}

TEST_F(XmlDocTest, PathNamingAFolderCannotBeSaved) {
  // A folder takes the name of the file, so opening it for writing has to fail.
  ASSERT_TRUE(CreateDirectoryA(path.c_str(), nullptr));
  try {
    CreateXmlDocument("r")->Save(path);
    FAIL() << "no exception";
  } catch (const platform::EOSError& e) {
    EXPECT_NE(e.code(), 0u);
    EXPECT_NE(e.message().find(path), std::string::npos) << e.message();
  }
}

TEST_F(XmlDocTest, SaveDemandsExclusiveAccess) {
  auto doc = CreateXmlDocument("r");
  doc->Save(path);
  // Opened once the first Save has created the file, and kept open so that the second Save meets
  // it.
  platform::UniqueHandle reader(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                            nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_TRUE(reader);
  // A reader that shares with writers still blocks the exclusive create.
  EXPECT_THROW(doc->Save(path), platform::EOSError);
}

// --- access control of a private save ---

TEST_F(XmlDocTest, PrivateSaveKeepsTheBytesAndAdmitsOnlyUserSystemAndAdministrators) {
  auto doc = CreateXmlDocument("r");
  doc->DocumentElement()->SetValues("Password", "s&cret");
  const std::string plain = saved(doc);
  testing_support::writeFile(path, "old content that is longer than the document");
  openToEveryone(path);
  const auto everyone = sidOf(WinWorldSid);
  ASSERT_TRUE(readDacl(path).allowed[everyone] & FILE_WRITE_DATA);

  EXPECT_EQ(saved(doc, {.privateToUser = true, .busyPause = {}}), plain);
  Dacl dacl = readDacl(path);
  if (runningOnWine()) {
    // Wine keeps no DACL: it maps one onto the Unix mode bits and reads back
    // a DACL made from them. What shows is that the world lost write access.
    EXPECT_FALSE(dacl.allowed[everyone] & FILE_WRITE_DATA);
    return;
  }
  EXPECT_TRUE(dacl.isProtected);
  const ACCESS_MASK full = FILE_ALL_ACCESS;
  EXPECT_EQ(dacl.allowed,
            (std::map<std::vector<BYTE>, ACCESS_MASK>{{platform::processUserSid(), full},
                                                      {sidOf(WinLocalSystemSid), full},
                                                      {sidOf(WinBuiltinAdministratorsSid), full}}));
  EXPECT_EQ(dacl.otherAces, 0);
}

}  // namespace
