// The bridge between structured exceptions and C++ exceptions.
#include <gtest/gtest.h>

#include <string>

#include "platform/seh.h"

using platform::EHostException;
using platform::guardHost;
using platform::hostBoundary;

namespace {
// Counts destructor runs through a pointer, so the counter has to outlive the object.
struct Tracker {
  int* count;
  ~Tracker() { ++*count; }
};
}  // namespace

TEST(Seh, HostRaiseBecomesCppExceptionAndOurDestructorsRun) {
  int destroyed = 0;
  try {
    // Lives outside the guarded call, so the count reaches 1 only if the translated exception
    // unwinds this frame as an ordinary C++ exception does.
    Tracker t{&destroyed};
    guardHost([] {
      // A local of the lambda: its frame has ended by the time the handler reads the parameters,
      // so they must stay readable beyond it.
      ULONG_PTR p[3] = {7, 8, 9};
      RaiseException(0xE0001234, 0, 3, p);
    });
    FAIL() << "no exception";
  } catch (const EHostException& e) {
    EXPECT_EQ(e.code(), 0xE0001234u);
    ASSERT_EQ(e.paramCount(), 3u);
    EXPECT_EQ(e.params()[2], 9u);
  }
  EXPECT_EQ(destroyed, 1);
  // The chain of handlers is intact afterwards: a second catch works too.
  EXPECT_THROW(guardHost([] { *static_cast<volatile int*>(nullptr) = 1; }), EHostException);
}

TEST(Seh, AccessViolationAndResultsAndCppExceptions) {
  try {
    guardHost([] { return *static_cast<volatile int*>(nullptr); });
  } catch (const EHostException& e) {
    EXPECT_EQ(e.code(), static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION));
  }
  EXPECT_EQ(guardHost([] { return 42; }), 42);
  // A C++ exception crosses guardHost with its own type and is not turned into an EHostException.
  EXPECT_THROW(guardHost([] { throw platform::ERangeError(); }), platform::ERangeError);
}

TEST(Seh, BoundaryRaisesOursWithTheMessageAndHostsWithTheirOwnCode) {
  try {
    // hostBoundary turns the C++ exception into a structured one, and the guardHost around it
    // turns that back, which makes the raised code, flags and parameters visible here.
    guardHost(
        [] { return hostBoundary([]() -> int { throw platform::Exception("Interface not supported"); }); });
    FAIL() << "no exception";
  } catch (const EHostException& e) {
    EXPECT_EQ(e.code(), platform::kPluginExceptionCode);
    EXPECT_EQ(e.flags() & EXCEPTION_NONCONTINUABLE, static_cast<DWORD>(EXCEPTION_NONCONTINUABLE));
    ASSERT_EQ(e.paramCount(), 2u);
    // The first parameter is the address of the message text, the second its length.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(e.params()[0]), e.params()[1]),
              "Interface not supported");
  }
  try {
    // The inner guardHost makes a C++ exception of the raise, hostBoundary raises it again, and
    // the outer guardHost catches that. Code, flag and the single parameter 5 must survive the
    // round trip.
    guardHost([] {
      hostBoundary([] {
        guardHost([] {
          ULONG_PTR p[1] = {5};
          RaiseException(0xE0004321, EXCEPTION_NONCONTINUABLE, 1, p);
        });
      });
    });
    FAIL() << "no exception";
  } catch (const EHostException& e) {
    EXPECT_EQ(e.code(), 0xE0004321u);
    EXPECT_EQ(e.flags() & EXCEPTION_NONCONTINUABLE, static_cast<DWORD>(EXCEPTION_NONCONTINUABLE));
    ASSERT_EQ(e.paramCount(), 1u);
    EXPECT_EQ(e.params()[0], 5u);
  }
  EXPECT_EQ(hostBoundary([] { return 3; }), 3);
}
