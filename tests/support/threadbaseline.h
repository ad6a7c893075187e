#pragma once
// A thread count to compare with once everything a test started has ended.
#include <gtest/gtest.h>

#include <cstddef>

#include "support/handlecount.h"

namespace testing_support {

// GoogleTest starts a thread of its own the first time a thread records a
// result (its first failure) and keeps it while that thread lives, with two
// handles. Started here first, it belongs to the baseline instead of
// looking like a thread or handles the test left behind.
inline std::size_t threadBaseline() {
  { SCOPED_TRACE("the framework's watcher thread"); }
  return processThreadCount();
}

}  // namespace testing_support
