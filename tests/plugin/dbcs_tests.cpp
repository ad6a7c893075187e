// Paths in a double-byte ANSI code page. CMake runs this program under
// LANG=ja_JP.UTF-8, for which Wine takes code page 932; there the second
// byte of a character can be 0x5C, the byte of a backslash: "表" is 0x95
// 0x5C.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "platform/paths.h"
#include "platform/xmldoc.h"
#include "plugin/configdoc.h"
#include "plugin/plimoxthread.h"
#include "support/testfiles.h"

using namespace plugin;
using platform::fileNameOf;
using platform::folderOf;
using platform::withoutTrailingBackslashes;
using platform::withTrailingBackslash;
using testing_support::fileExists;
using testing_support::readFile;

namespace {

const std::string kHyo = "\x95\x5C";  // 表
// Relative to the database folder, without a leading backslash, so callers put the separator in
// themselves.
const std::string kLogTail = "logFiles\\plimoX.exe\\00000000-latest-plimoX.log";

class DoubleByte : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running. In a single-byte code page the
    // 0x5C would be a real backslash, and the expected values below would not apply.
    ASSERT_EQ(GetACP(), 932u) << "this program needs code page 932: Wine takes it from LANG=ja_JP.UTF-8, "
                                 "once the ja_JP.UTF-8 locale is generated (scripts/setup.sh does that)";
  }

  // A test that fails or throws still ends its worker before its scratch
  // folder goes.
  void TearDown() override {
    if (stop) {
      stop->killSelfAndChild();
      EXPECT_EQ(WaitForSingleObject(stop->threadHandle(), 30000), (DWORD)WAIT_OBJECT_0);
    }
    SetEnvironmentVariableA("AGENTSTUB_SCRIPT", nullptr);
  }

  std::shared_ptr<WorkerStop> stop;
};

// The two bytes 95 5C become one UTF-16 unit and then three UTF-8 bytes, so both buffers are made
// large enough first and cut to the returned length afterwards.
std::string utf8(const std::string& ansi) {
  std::wstring wide(ansi.size(), L'\0');
  wide.resize(MultiByteToWideChar(CP_ACP, 0, ansi.data(), ansi.size(), wide.data(), wide.size()));
  std::string out(wide.size() * 4, '\0');
  out.resize(
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), wide.size(), out.data(), out.size(), nullptr, nullptr));
  return out;
}

TEST_F(DoubleByte, PathTextsEndAndSplitAtBackslashCharactersOnly) {
  struct Case {
    const char* what;
    std::string got, expected;
  };
  // In "trimmed" the text ends with 95 5C 5C 5C: the last two bytes are backslashes and go, while
  // the first 5C belongs to the character and stays. In "folder" the final 5C is no separator
  // either, so the split falls after "A".
  const std::vector<Case> cases = {
      {"completed", withTrailingBackslash("C:\\DB\\" + kHyo), "C:\\DB\\" + kHyo + "\\"},
      {"completed, alone", withTrailingBackslash(kHyo), kHyo + "\\"},
      {"already complete", withTrailingBackslash("C:\\DB\\" + kHyo + "\\"), "C:\\DB\\" + kHyo + "\\"},
      {"after a lead byte", withTrailingBackslash("C:\\\x81\x81"), "C:\\\x81\x81\\"},
      {"folder", folderOf("C:\\A\\b" + kHyo), "C:\\A\\"},
      {"folder of a folder", folderOf("C:\\" + kHyo + "\\x"), "C:\\" + kHyo + "\\"},
      {"no folder", folderOf(kHyo), ""},
      {"file name", fileNameOf("C:\\A\\" + kHyo + ".dll"), kHyo + ".dll"},
      {"trimmed", withoutTrailingBackslashes("C:\\" + kHyo + "\\\\"), "C:\\" + kHyo},
      {"nothing to trim", withoutTrailingBackslashes("C:\\" + kHyo), "C:\\" + kHyo},
      {"single bytes", withoutTrailingBackslashes("C:\\a\\"), "C:\\a"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
}

platform::IXmlDocumentPtr configFor(const std::string& dbFolder, const std::string& archive) {
  std::vector<std::string> answers = {dbFolder, dbFolder, archive, "at", "user", "pw"};
  std::size_t next = 0;
  // Both lambdas advance the same index and refer to locals, so all reads have to happen before
  // buildConfigDocument returns. A seventh read would make at() throw.
  return buildConfigDocument(
      {[&](const char*) { return answers.at(next++); }, [&](int32_t) { return answers.at(next++); }});
}

TEST_F(DoubleByte, FoldersEndingInATrailByteGetTheirBackslash) {
  const std::string db = "C:\\Srv\\" + kHyo;
  auto doc = configFor(db, "D:\\" + kHyo);
  auto root = doc->DocumentElement();
  EXPECT_EQ(root->Values(kLogsFile), db + "\\logFiles\\plimoX.exe\\");
  auto configData = root->EnsureChild(kConfigData);
  EXPECT_EQ(configData->Values(kConfigFolder), db + "\\plimoX\\");
  EXPECT_EQ(configData->Values(kSourceFolder), "D:\\" + kHyo + "\\");
  // The second pass starts from the completed document, so recognising the file name must also
  // work behind a double-byte folder name.
  for (int pass = 0; pass < 2; ++pass) {
    completeConfig(*doc, "C:\\Host\\" + kHyo + "\\");
    EXPECT_EQ(root->Values(kLogsFile), db + "\\" + kLogTail) << pass;
    EXPECT_EQ(root->Values(kSelfPath), "C:\\Host\\" + kHyo + "\\") << pass;
  }
}

TEST_F(DoubleByte, ATextEndingInHalfACharacterKeepsTheMarkupAfterIt) {
  testing_support::ScratchFolder scratch;
  const std::string path = scratch.file("doc.xml");
  const std::string lead = "\x81";  // a lead byte without its trail byte
  auto doc = platform::CreateXmlDocument("r");
  auto root = doc->DocumentElement();
  root->SetValues("a", lead);
  root->SetValues("b", "x" + kHyo + lead);
  root->SetValues("c", kHyo + "&<\"" + kHyo);
  doc->Save(path);
  // What the lone lead byte becomes is the conversion's business; that it
  // stays within its text is ours.
  ASSERT_EQ(utf8(lead).find_first_of("<>/"), std::string::npos);
  EXPECT_EQ(readFile(path), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<r>\r\n\t<a>" + utf8(lead) +
                                "</a>\r\n\t<b>x" + utf8(kHyo) + utf8(lead) + "</b>\r\n\t<c>" + utf8(kHyo) +
                                "&amp;&lt;&quot;" + utf8(kHyo) + "</c>\r\n</r>");
}

TEST_F(DoubleByte, WorkerWritesTheLogInsideTheDatabaseFolder) {
  testing_support::ScratchFolder scratch;
  const std::string db = scratch.path() + "\\" + kHyo;  // missing: the worker creates it
  const std::string logFile = db + "\\" + kLogTail;
  const std::string confFile = hostExecutableFolder() + "plimoX.xml";
  SetEnvironmentVariableA("AGENTSTUB_SCRIPT", "out:x\\n");
  stop = TPlimoXThread::CreateWithConfig(configFor(db, "D:\\"), 60000);
  EXPECT_TRUE(testing_support::waitForWrittenFile(logFile, 30000, [](const std::string& log) {
    return log == "x\r\n";
  })) << "no log inside the folder";
  EXPECT_FALSE(fileExists(db + "logFiles")) << "the log folder landed beside the database folder";
  EXPECT_NE(readFile(confFile).find("<logsFile>" + utf8(logFile) + "</logsFile>"), std::string::npos);
  DeleteFileA(confFile.c_str());
}

}  // namespace
