/*
 * Checks how a TJclStringList cuts text into lines, joins them and saves them. FromText takes CR
 * LF, LF or a lone CR as one line end, while Text puts CR LF after each item, so parsing that text
 * gives the items back. SaveToFile writes the bytes of Text, and a failure arrives as an EOSError
 * with the path and a code.
 */
#include <gtest/gtest.h>

#include "platform/exceptions.h"
#include "platform/stringlist.h"
#include "support/testfiles.h"

using platform::TJclStringList;
using Lines = std::vector<std::string>;

TEST(TJclStringList, FromTextCutsAtEveryLineEnd) {
  struct {
    std::string text;
    Lines lines;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\r\n", {"a"}},
      {"a\r\nb", {"a", "b"}},
      {"a\n\nb\n", {"a", "", "b"}},
      {"a\rb\r", {"a", "b"}},
      {"a\r\n\r\n", {"a", ""}},
      {"\r\n", {""}},
      {std::string("a\0b\r\n", 5), {std::string("a\0b", 3)}},
  };
  for (const auto& c : cases) EXPECT_EQ(TJclStringList::FromText(c.text).items(), c.lines) << c.text;
}

TEST(TJclStringList, JoinAndText) {
  TJclStringList list;
  EXPECT_EQ(list.Join(", "), "");
  EXPECT_EQ(list.Text(), "");
  list.AddArgs("a", std::string("b"));
  list.Add("");
  // The last item is empty, so the joined text ends with a separator, and Text ends with a bare CR
  // LF.
  EXPECT_EQ(list.Join(", "), "a, b, ");
  EXPECT_EQ(list.Text(), "a\r\nb\r\n\r\n");
  EXPECT_EQ(TJclStringList::FromText(list.Text()).items(), list.items());
}

TEST(TJclStringList, SaveToFileReplacesTheFile) {
  testing_support::ScratchFolder dir;
  const std::string path = dir.file("out.log");
  // Longer than the 100016 bytes saved below, so any old content left behind would show.
  testing_support::writeFile(path, std::string(200000, 'o'));
  TJclStringList list;
  std::string big(100000, 'b');
  list.AddArgs("first", big, std::string("x\0y", 3), "");
  list.SaveToFile(path);
  EXPECT_EQ(testing_support::readFile(path), list.Text());

  TJclStringList().SaveToFile(path);
  EXPECT_EQ(testing_support::readFile(path), "");
}

TEST(TJclStringList, SaveToFileFailureNamesTheFile) {
  testing_support::ScratchFolder dir;
  TJclStringList list;
  list.Add("x");
  const std::string locked = dir.file("locked.log");
  // Has to stay alive through the loop; the other path fails because it names a folder.
  auto hold = testing_support::holdWithoutSharing(locked);
  for (const std::string& path : {dir.path(), locked}) {
    try {
      list.SaveToFile(path);
      ADD_FAILURE() << "no exception for " << path;
    } catch (const platform::EOSError& e) {
      EXPECT_NE(e.message().find(path), std::string::npos) << e.message();
      EXPECT_NE(e.code(), 0u);
    }
  }
}
