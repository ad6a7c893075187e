// iPlimoX.dll loaded from a path of 258 characters, within MAX_PATH but past
// the 255 that a fixed buffer holds: the DLL reports its own name whole and,
// with a live object, stays loaded after DONEDLL and the host's FreeLibrary.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "support/agentstub.h"
#include "support/e2e.h"
#include "support/handlecount.h"
#include "support/testfiles.h"

using hoststub::HostCallback;
using namespace prove;
using namespace testing_support;

namespace {

constexpr std::size_t kPathLength = 258;
constexpr char kDllName[] = "iPlimoX.dll";

// A folder under this program's own whose copy of the DLL has a path of
// exactly kPathLength characters.
std::string longFolder() {
  const std::string base = programFolder() + "long-";
  const std::size_t padding = kPathLength - base.size() - 1 - (sizeof kDllName - 1);
  return base + std::string(padding, 'x');
}

}  // namespace

TEST(LongModulePath, NameWholeAndKeptLoadedAfterDoneDllAndFreeLibrary) {
  const std::string folder = longFolder();
  const std::string path = folder + "\\" + kDllName;
  ASSERT_EQ(path.size(), kPathLength);
  CreateDirectoryA(folder.c_str(), nullptr);
  ASSERT_TRUE(CopyFileA((programFolder() + kDllName).c_str(), path.c_str(), FALSE)) << GetLastError();
  ScratchFolder db;
  HostCallback host;
  answerConfiguration(host, db.path());

  HMODULE dll = LoadLibraryA(path.c_str());
  ASSERT_NE(dll, nullptr);
  auto server =
      reinterpret_cast<GetInterface>(reinterpret_cast<void*>(GetProcAddress(dll, MAKEINTRESOURCEA(6))));
  auto done =
      reinterpret_cast<mv8::tDoneDLLProc>(reinterpret_cast<void*>(GetProcAddress(dll, MAKEINTRESOURCEA(1))));
  int32_t version = 22;
  void* var = nullptr;
  ASSERT_EQ(server(&version, host.iface(), 3, &var), 0);
  EXPECT_EQ(interfaceInfo(asServer(var), -4), kDllName);

  // Without an agent beside this program the worker ends after writing the
  // configuration, and gives back its own hold on the module.
  EXPECT_TRUE(waitForWrittenFile(programFolder() + "plimoX.xml", 60000));
  EXPECT_TRUE(waitUntil([&] { return moduleLoadCount(dll) == 1; }, 60000)) << "the worker did not end";
  done();
  FreeLibrary(dll);
  ASSERT_TRUE(pluginLoaded()) << "the object's code is gone";
  EXPECT_EQ(asServer(var)->TimerPeriod(), 0u);
  EXPECT_EQ(asServer(var)->Release(), 0u);
  EXPECT_TRUE(pluginLoaded());
  DeleteFileA((programFolder() + "plimoX.xml").c_str());
}
