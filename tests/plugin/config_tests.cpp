/*
 * Runs buildConfigDocument and completeConfig against a scripted host and checks element values,
 * the order of the reads and the saved bytes. Six answers go in by position: the database path
 * twice, the archive path and the parameters 0 to 2, each feeding one element. Building leaves the
 * log element as a folder and sets no selfPath; completing then appends the log file name and adds
 * selfPath. Completing comes after building and may be repeated without changing the document.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "plugin/configdoc.h"
#include "support/testfiles.h"

using namespace plugin;

namespace {

// Answers the reads from a list, one answer per read, and records them.
struct ScriptedHost {
  explicit ScriptedHost(std::vector<std::string> a = {}) : answers(std::move(a)) {}
  std::vector<std::string> answers;
  std::vector<std::string> reads;
  // Zero-based index of the read that fails; the default is never reached.
  size_t throwAt = SIZE_MAX;

  std::string answer(std::string what) {
    // Checked before recording, so a failed read leaves no entry and the number of recorded reads
    // equals throwAt.
    if (reads.size() == throwAt) throw std::runtime_error("host failed");
    reads.push_back(std::move(what));
    // The read just recorded has index size() - 1. With three answers, the fourth and later reads
    // get an empty string.
    return reads.size() <= answers.size() ? answers[reads.size() - 1] : "";
  }
  // Both readers capture this and draw on the same list of answers, so the host must outlive them
  // and the order across both kinds of read decides who gets which answer.
  ConfigReaders readers() {
    return {[this](const char* name) { return answer(std::string("sys ") + name); },
            [this](int32_t n) { return answer("own " + std::to_string(n)); }};
  }
};

std::string savedBytes(const platform::IXmlDocument& doc) {
  testing_support::ScratchFolder dir;
  doc.Save(dir.file("plimoX.xml"));
  return testing_support::readFile(dir.file("plimoX.xml"));
}

TEST(ConfigDocument, FoldersGetOneTrailingBackslash) {
  struct Case {
    std::string db, archive, logsFile, configFolder, sourceFolder;
  };
  // A backslash is added only where the text does not end with one: "D:\Arch" gains one, "C:\"
  // stays, and a double one at the end is kept. An empty path becomes a single backslash. Spaces
  // and forward slashes are left alone, so "a/b" becomes "a/b\".
  const std::vector<Case> cases = {
      {"C:\\Srv\\DB", "D:\\Arch", "C:\\Srv\\DB\\logFiles\\plimoX.exe\\", "C:\\Srv\\DB\\plimoX\\",
       "D:\\Arch\\"},
      {"C:\\Srv\\DB\\", "D:\\Arch\\", "C:\\Srv\\DB\\logFiles\\plimoX.exe\\", "C:\\Srv\\DB\\plimoX\\",
       "D:\\Arch\\"},
      {"", "", "\\logFiles\\plimoX.exe\\", "\\plimoX\\", "\\"},
      {"C:\\", "\\\\srv\\share\\\\", "C:\\logFiles\\plimoX.exe\\", "C:\\plimoX\\", "\\\\srv\\share\\\\"},
      {" DB ", "a/b", " DB \\logFiles\\plimoX.exe\\", " DB \\plimoX\\", "a/b\\"},
  };
  for (const auto& c : cases) {
    // The database path is listed twice because the log folder and the configuration folder each
    // come from a read of their own.
    ScriptedHost host({c.db, c.db, c.archive});
    auto root = buildConfigDocument(host.readers())->DocumentElement();
    EXPECT_EQ(root->Values(kLogsFile), c.logsFile) << c.db;
    auto configData = root->EnsureChild(kConfigData);
    EXPECT_EQ(configData->Values(kConfigFolder), c.configFolder) << c.db;
    EXPECT_EQ(configData->Values(kSourceFolder), c.sourceFolder) << c.archive;
    EXPECT_EQ(root->Values(kSelfPath), "");  // only the worker adds it
  }
}

TEST(ConfigDocument, MakesExactlySixReadsInOrderAndUsesEachAnswerForItsElement) {
  // The two database answers differ, which shows that the first read feeds the log element and the
  // second the configuration folder.
  ScriptedHost host({"C:\\A", "C:\\B", "D:\\Arch", "at", "user", "pass"});
  auto root = buildConfigDocument(host.readers())->DocumentElement();
  EXPECT_EQ(host.reads, (std::vector<std::string>{"sys #SYS#DatabasePath", "sys #SYS#DatabasePath",
                                                  "sys #SYS#ArchivePath", "own 0", "own 1", "own 2"}));
  EXPECT_EQ(root->Values(kLogsFile), "C:\\A\\logFiles\\plimoX.exe\\");
  auto configData = root->EnsureChild(kConfigData);
  EXPECT_EQ(configData->Values(kConfigFolder), "C:\\B\\plimoX\\");
  auto upload = configData->EnsureChild(kUploadServer);
  EXPECT_EQ(upload->Values(kUploadAT), "at");
  EXPECT_EQ(upload->Values(kUsername), "user");
  EXPECT_EQ(upload->Values(kPassword), "pass");
}

TEST(ConfigDocument, AFailingReadEndsTheBuildingThere) {
  // Failing at index 2, for example, must leave two recorded reads: nothing is retried and no
  // later parameter is asked for.
  for (size_t failing = 0; failing < 6; ++failing) {
    ScriptedHost host({"C:\\DB", "C:\\DB", "D:\\Arch", "a", "b", "c"});
    host.throwAt = failing;
    EXPECT_THROW(buildConfigDocument(host.readers()), std::runtime_error);
    EXPECT_EQ(host.reads.size(), failing);
  }
}

TEST(ConfigDocument, CompletedDocumentIsSavedAsFourteenLines) {
  // The last three answers contain characters that need escaping, and the user name has outer
  // spaces, which must survive.
  ScriptedHost host(
      {"C:\\Srv\\DB", "C:\\Srv\\DB", "D:\\Arch", "https://up.example/at?a=1&b=2", " <user> ", "p\"w'd&"});
  auto doc = buildConfigDocument(host.readers());
  completeConfig(*doc, "C:\\Host\\");
  EXPECT_EQ(savedBytes(*doc),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
            "<pluginConfig>\r\n"
            "\t<logsFile>C:\\Srv\\DB\\logFiles\\plimoX.exe\\00000000-latest-plimoX.log</logsFile>\r\n"
            "\t<configData>\r\n"
            "\t\t<ConfigFolder>C:\\Srv\\DB\\plimoX\\</ConfigFolder>\r\n"
            "\t\t<SourceFolder>D:\\Arch\\</SourceFolder>\r\n"
            "\t\t<UploadServer>\r\n"
            "\t\t\t<UploadAT>https://up.example/at?a=1&amp;b=2</UploadAT>\r\n"
            "\t\t\t<Username> &lt;user&gt; </Username>\r\n"
            "\t\t\t<Password>p&quot;w'd&amp;</Password>\r\n"
            "\t\t</UploadServer>\r\n"
            "\t</configData>\r\n"
            "\t<selfPath>C:\\Host\\</selfPath>\r\n"
            "</pluginConfig>");
}

TEST(ConfigDocument, UnansweredParametersGiveEmptyElements) {
  // Each of the six reads gets an empty string. The fixed parts of the paths are still appended,
  // so those elements are not empty.
  ScriptedHost host;  // answers nothing
  auto doc = buildConfigDocument(host.readers());
  completeConfig(*doc, "C:\\Host\\");
  EXPECT_EQ(savedBytes(*doc),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
            "<pluginConfig>\r\n"
            "\t<logsFile>\\logFiles\\plimoX.exe\\00000000-latest-plimoX.log</logsFile>\r\n"
            "\t<configData>\r\n"
            "\t\t<ConfigFolder>\\plimoX\\</ConfigFolder>\r\n"
            "\t\t<SourceFolder>\\</SourceFolder>\r\n"
            "\t\t<UploadServer>\r\n"
            "\t\t\t<UploadAT></UploadAT>\r\n"
            "\t\t\t<Username></Username>\r\n"
            "\t\t\t<Password></Password>\r\n"
            "\t\t</UploadServer>\r\n"
            "\t</configData>\r\n"
            "\t<selfPath>C:\\Host\\</selfPath>\r\n"
            "</pluginConfig>");
}

TEST(ConfigDocument, CompletingAgainChangesNothing) {
  ScriptedHost host({"C:\\Srv\\DB", "C:\\Srv\\DB", "D:\\Arch", "a", "b", "c"});
  auto doc = buildConfigDocument(host.readers());
  completeConfig(*doc, "C:\\Host\\");
  const std::string first = savedBytes(*doc);
  // The log element already ends with the file name here; appending without a check would put the
  // name there twice.
  completeConfig(*doc, "C:\\Host\\");
  EXPECT_EQ(savedBytes(*doc), first);
  EXPECT_EQ(doc->DocumentElement()->Values(kLogsFile),
            "C:\\Srv\\DB\\logFiles\\plimoX.exe\\00000000-latest-plimoX.log");
}

TEST(ConfigDocument, HostFolderIsTheFolderOfTheRunningProgram) {
  const std::string folder = hostExecutableFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.back(), '\\');
  EXPECT_EQ(folder.find('\\', folder.size() - 1), folder.size() - 1);
  // Looks for this test program itself, which proves that the folder belongs to the running
  // executable and not to the current directory.
  EXPECT_TRUE(testing_support::fileExists(folder + "plugin_config_tests.exe")) << folder;
}

}  // namespace
