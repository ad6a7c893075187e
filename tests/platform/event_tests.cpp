/*
 * Checks the list form of WaitForMultipleObjects on TJclEvent objects. A successful wait uses up
 * one signal, the lowest ready index wins, and an empty list or a null entry gives Failed. A
 * timeout of 0 only polls, so the checks that expect Timeout cost no time.
 */
#include <gtest/gtest.h>

#include "platform/event.h"

using platform::TJclEvent;
using platform::WaitForMultipleObjects;
using platform::WaitResult;

TEST(TJclEvent, AutoResetSignalIsConsumedByOneWait) {
  TJclEvent e;
  EXPECT_EQ(WaitForMultipleObjects({&e}, 0), WaitResult::Timeout);
  e.SetEvent();
  int index = -1;
  EXPECT_EQ(WaitForMultipleObjects({&e}, 1000, &index), WaitResult::Signaled);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(WaitForMultipleObjects({&e}, 0), WaitResult::Timeout);
  e.SetEvent();
  e.ResetEvent();
  EXPECT_EQ(WaitForMultipleObjects({&e}, 0), WaitResult::Timeout);
}

TEST(WaitForMultipleObjects, TakesOneEventLowestIndexFirst) {
  TJclEvent a, b;
  // Only b is set, so index 1 shows that the position in the list is reported.
  b.SetEvent();
  int index = -1;
  EXPECT_EQ(WaitForMultipleObjects({&a, &b}, 1000, &index), WaitResult::Signaled);
  EXPECT_EQ(index, 1);
  a.SetEvent();
  b.SetEvent();
  EXPECT_EQ(WaitForMultipleObjects({&a, &b}, 1000, &index), WaitResult::Signaled);
  EXPECT_EQ(index, 0);
  // Only the event that ended the wait was consumed.
  EXPECT_EQ(WaitForMultipleObjects({&a, &b}, 0, &index), WaitResult::Signaled);
  EXPECT_EQ(index, 1);
}

TEST(WaitForMultipleObjects, BadListFails) {
  EXPECT_EQ(WaitForMultipleObjects({}, 0), WaitResult::Failed);
  EXPECT_EQ(WaitForMultipleObjects({nullptr}, 0), WaitResult::Failed);
}
