#include <gtest/gtest.h>

#include "runner/smplexec.h"
#include "support/agentstub.h"
#include "support/handlecount.h"
#include "support/threadbaseline.h"

using runner::ESmplFileExecException;
using runner::TSmplFileExec;
using testing_support::agentStubPath;
using testing_support::processHandleCount;
using testing_support::processThreadCount;

namespace {

// The count once it equals expected, or after some seconds: a thread that
// was joined, or a handle the system closes on its own, may take a moment to
// go; a leak stays.
template <class Count>
std::size_t settled(Count count, std::size_t expected) {
  std::size_t now = count();
  for (int i = 0; i < 300 && now != expected; ++i) {
    Sleep(100);
    now = count();
  }
  return now;
}

}  // namespace

// 200 runs, ending in every way a run can end: no handle or thread stays behind.
TEST(DoExecLeaks, HandleAndThreadCountsStayFlat) {
  testing_support::ScopedAgentScript env("out:[t] [TXT] x\\n;exit:0");
  platform::TJclEvent abort;
  const std::string missing = testing_support::programFolder() + "missing.exe";
  auto oneOfEach = [&] {
    TSmplFileExec::doExec(agentStubPath(), "", nullptr, &abort);
    TSmplFileExec::doExec(agentStubPath(), "", nullptr, nullptr);
    abort.SetEvent();
    EXPECT_THROW(TSmplFileExec::doExec(agentStubPath(), "", nullptr, &abort), ESmplFileExecException);
    EXPECT_THROW(TSmplFileExec::doExec(missing, "", nullptr, &abort), ESmplFileExecException);
    EXPECT_THROW(TSmplFileExec::doExec(
                     agentStubPath(), "", [](const std::string&) { throw 1; }, &abort),
                 int);
  };
  oneOfEach();
  const std::size_t threads = testing_support::threadBaseline();
  const std::size_t handles = processHandleCount();
  ASSERT_GT(handles, 0u);
  for (int runs = 5; runs < 200; runs += 5) oneOfEach();
  const std::size_t handlesAfter = settled(processHandleCount, handles);
  const std::size_t threadsAfter = settled([] { return processThreadCount(); }, threads);
  // The runtime may create one event once, when one of its locks first meets
  // contention: some processes get it and others do not, and none got a
  // second one in 600 runs. A leak grows with the runs.
  constexpr std::size_t kCreatedOnceByTheRuntime = 1;
  EXPECT_LE(handlesAfter, handles + kCreatedOnceByTheRuntime);
  EXPECT_GE(handlesAfter, handles);
  EXPECT_EQ(threadsAfter, threads);
}

TEST(HandleCount, SeesEveryHandleOfTheProcess) {
  const std::size_t before = processHandleCount();
  {
    platform::TJclEvent a, b;
    EXPECT_EQ(processHandleCount(), before + 2);
  }
  EXPECT_EQ(processHandleCount(), before);
}
