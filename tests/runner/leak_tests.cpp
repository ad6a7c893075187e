#include <gtest/gtest.h>

#include "runner/smplexec.h"
#include "support/agentstub.h"
#include "support/handlecount.h"

using runner::ESmplFileExecException;
using runner::TSmplFileExec;
using testing_support::agentStubPath;
using testing_support::processHandleCount;
using testing_support::processThreadCount;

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
    EXPECT_THROW(TSmplFileExec::doExec(agentStubPath(), "", [](const std::string&) { throw 1; }, &abort), int);
  };
  oneOfEach();
  const std::size_t handles = processHandleCount();
  const std::size_t threads = processThreadCount();
  ASSERT_GT(handles, 0u);
  for (int runs = 5; runs < 200; runs += 5) oneOfEach();
  EXPECT_EQ(processHandleCount(), handles);
  EXPECT_EQ(processThreadCount(), threads);
}

TEST(HandleCount, SeesEveryHandleOfTheProcess) {
  const std::size_t before = processHandleCount();
  {
    platform::TJclEvent a, b;
    EXPECT_EQ(processHandleCount(), before + 2);
  }
  EXPECT_EQ(processHandleCount(), before);
}
