// In a module whose start-up gave its unwind tables to its own unwinder (no
// shared libgcc in the process), the claim must see them there and register
// nothing a second time. With the shared libgcc loaded first, the plug-in's
// claim is proven through the DLL (prove_sharedlibgcc_*_tests).
#include <gtest/gtest.h>
#include <windows.h>

#include <stdexcept>

#include "platform/unwindtables.h"

TEST(UnwindTables, AlreadyHeldByOwnUnwinderAreLeftAlone) {
  ASSERT_EQ(GetModuleHandleA("libgcc_s_dw2-1.dll"), nullptr);
  EXPECT_FALSE(platform::claimUnwindTables());
  platform::releaseUnwindTables();  // nothing to take back: no abort
  EXPECT_THROW(throw std::runtime_error("still caught"), std::runtime_error);
}
