// The helpers that other test programs rely on to wait without racing.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <thread>

#include "support/handlecount.h"
#include "support/testfiles.h"
#include "support/threadbaseline.h"

using namespace testing_support;

// First in the program: the framework's own thread comes with the first
// failure a thread records.
TEST(ThreadBaseline, HoldsTheFrameworksThreadOfAFirstFailure) {
  const std::size_t baseline = threadBaseline();
  EXPECT_NONFATAL_FAILURE(ADD_FAILURE() << "recorded", "recorded");
  EXPECT_EQ(processThreadCount(), baseline);
}

// As the worker writes its log: created without sharing, written in steps,
// closed.
TEST(WrittenFile, IsThereOnlyOnceItsWriterHasClosedIt) {
  ScratchFolder dir;
  const std::string path = dir.file("log.txt");
  platform::UniqueHandle writer(
      CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  ASSERT_TRUE(writer);
  DWORD done = 0;
  ASSERT_TRUE(WriteFile(writer.get(), "first\r\n", 7, &done, nullptr));
  EXPECT_FALSE(readWrittenFile(path));
  EXPECT_FALSE(fileWritten(path));
  std::thread finish([&] {
    Sleep(200);
    DWORD more = 0;
    WriteFile(writer.get(), "second\r\n", 8, &more, nullptr);
    writer.reset();
  });
  std::string seen;
  const bool written = waitForWrittenFile(path, 60000, [&](const std::string& content) {
    seen = content;
    return true;
  });
  finish.join();
  EXPECT_TRUE(written);
  EXPECT_EQ(seen, "first\r\nsecond\r\n");
  EXPECT_TRUE(fileWritten(path));
  EXPECT_FALSE(readWrittenFile(dir.file("missing.txt")));
  EXPECT_FALSE(readWrittenFile(dir.file("missing\\missing.txt")));
}

// A folder named in another ANSI code page (a program under code page 932
// left it) goes too.
TEST(RemoveTree, RemovesNamesOutsideTheAnsiCodePage) {
  ScratchFolder dir;
  const std::string tree = dir.file("tree");
  ASSERT_TRUE(CreateDirectoryA(tree.c_str(), nullptr));
  std::wstring wideTree(tree.begin(), tree.end());
  const std::wstring inner = wideTree + L"\\\x8868\x20AC\x0411";
  ASSERT_TRUE(CreateDirectoryW(inner.c_str(), nullptr));
  platform::UniqueHandle file(
      CreateFileW((inner + L"\\\x8868.log").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  ASSERT_TRUE(file);
  file.reset();
  removeTree(tree);
  EXPECT_FALSE(fileExists(tree));
}
