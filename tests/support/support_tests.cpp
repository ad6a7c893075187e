// The helpers that other test programs rely on to wait without racing.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/handle.h"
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

// A Wine program started from Unix holds no handle until its start-up opens
// one; counting then must not bring the server down (a crashed server ends
// this program too). Started through a Unix shell, so that it has no
// parent in Wine.
TEST(HandleCount, CountsWhileAProgramStartsFromUnix) {
  ScratchFolder dir;
  for (int program = 0; program < 5; ++program) {
    const std::string done = "done" + std::to_string(program);
    std::string command = "sh -c \"wine cmd.exe /c exit </dev/null >/dev/null 2>&1; touch " + done + "\"";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    ASSERT_TRUE(CreateProcessA("Z:\\bin\\sh", command.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS,
                               nullptr, dir.path().c_str(), &startup, &started));
    platform::UniqueHandle process(started.hProcess), thread(started.hThread);
    EXPECT_TRUE(waitUntil(
        [&] {
          EXPECT_GT(processHandleCount(), 0u);
          return fileExists(dir.file(done));
        },
        120000));
  }
}

// Handles closed below it leave the last one where it was.
TEST(HandleCount, SeesAHandleAboveClosedOnes) {
  const std::size_t before = processHandleCount();
  std::vector<platform::UniqueHandle> events;
  for (int i = 0; i < 300; ++i) events.emplace_back(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  events.erase(events.begin(), events.end() - 1);
  EXPECT_EQ(processHandleCount(), before + 1);
  const std::size_t eventsWithTheLast = processHandleTypes()["Event"];
  events.clear();
  EXPECT_EQ(processHandleTypes()["Event"] + 1, eventsWithTheLast);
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
