// Another MinGW-built module in the host may bring the shared libgcc
// (libgcc_s_dw2-1.dll) into the process, before iPlimoX.dll or after it.
// Our statically linked unwinder must still find our unwind tables: every
// path below throws inside the DLL, and without them the first throw ends
// the host in std::terminate. The shared libgcc and the winpthread DLL it
// needs lie beside this program.
//
// Once loaded, the shared libgcc stays for good, so each order is a program
// of its own (SHARED_LIBGCC_FIRST 1 or 0). Loaded first, it comes in before
// the first test and every test loads and unloads the plug-in anew. Loaded
// after, the plug-in is loaded once before it and held for all tests.
#include <gtest/gtest.h>
#include <windows.h>

#include <memory>
#include <string>

#include "platform/seh.h"
#include "support/e2e.h"
#include "support/handlecount.h"
#include "support/pluginfixture.h"
#include "support/testfiles.h"

using hoststub::Fault;
using hoststub::HostCallback;
using hoststub::Op;
using namespace prove;
using namespace testing_support;

namespace {

constexpr DWORD kPatience = 60000;
constexpr const char* kSharedLibgcc = "libgcc_s_dw2-1.dll";
constexpr bool kSharedFirst = SHARED_LIBGCC_FIRST;

class WithSharedLibgcc : public PluginFixture {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(GetModuleHandleA(kSharedLibgcc), nullptr);
    if (!kSharedFirst) heldPlugin = LoadLibraryA("iPlimoX.dll");
    ASSERT_NE(LoadLibraryA(kSharedLibgcc), nullptr) << "error " << GetLastError();
  }
  static void TearDownTestSuite() {
    if (heldPlugin) FreeLibrary(heldPlugin);
    EXPECT_FALSE(pluginLoaded());
    // Loaded first, the plug-in also stays to the process's end, so that its
    // unload at exit runs beside the shared libgcc too (a failure there
    // shows in the exit code).
    if (kSharedFirst) {
      EXPECT_NE(LoadLibraryA("iPlimoX.dll"), nullptr);
    }
  }

  void SetUp() override {
    ASSERT_NE(GetModuleHandleA(kSharedLibgcc), nullptr);
    PluginFixture::SetUp();
  }

  void afterUnload() override {
    if (kSharedFirst) {
      EXPECT_TRUE(waitUntil([] { return !pluginLoaded(); }, kPatience));
    }
  }

  static inline HMODULE heldPlugin = nullptr;
};

}  // namespace

TEST_F(WithSharedLibgcc, ClientRequestRaisesOurExceptionToTheHost) {
  void* client = reinterpret_cast<void*>(0x99);
  try {
    platform::guardHost([&] { return dll->clientRequest(&host, 4, &client); });
    ADD_FAILURE() << "no exception";
  } catch (const platform::EHostException& e) {
    EXPECT_EQ(e.code(), platform::kPluginExceptionCode);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(e.params()[0]), e.params()[1]),
              "Interface not supported");
  }
  EXPECT_EQ(client, reinterpret_cast<void*>(0x99));
}

TEST_F(WithSharedLibgcc, HostRaisingInAParameterReadAnswers5) {
  host.setFault(Op::GetStrOwnParameter, Fault::raise(0xE0001234).onlyOnCall(2));
  EXPECT_EQ(request(&host), 5);
  EXPECT_EQ(var, nullptr);
  EXPECT_EQ(processThreadCount(), threadsBefore) << "no worker";
  EXPECT_FALSE(fileExists(configFile()));
}

TEST_F(WithSharedLibgcc, MissingAgentEndsTheWorkerAfterTheConfiguration) {
  AgentMovedAway missing;
  ASSERT_TRUE(missing.moved());
  ASSERT_EQ(request(&host), 0);
  EXPECT_TRUE(workerEnded());
  EXPECT_TRUE(fileExists(configFile()));
  EXPECT_FALSE(fileExists(logFilePath(db.path())));
}
