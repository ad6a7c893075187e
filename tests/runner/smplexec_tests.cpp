#include <gtest/gtest.h>

#include "platform/sysmessage.h"
#include "runner/smplexec.h"
#include "support/agentstub.h"
#include "support/childwatch.h"
#include "support/testfiles.h"

using platform::TJclEvent;
using runner::ESmplFileExecException;
using runner::TSmplFileExec;
using testing_support::agentStubPath;
using testing_support::ScopedAgentScript;
using Lines = std::vector<std::string>;

namespace {

// The message of the runner's exception, or "no exception".
std::string failureOf(const std::string& program, const std::string& script, TJclEvent* abort = nullptr,
                      const runner::TTextHandler& handler = nullptr) {
  // Stays in scope until the run is over. Exceptions other than the runner's pass through to the
  // test, and "no exception" keeps a success apart from a failure whose message is empty.
  ScopedAgentScript env(script);
  try {
    TSmplFileExec::doExec(program, "", handler, abort);
  } catch (const ESmplFileExecException& e) {
    return e.message();
  }
  return "no exception";
}

// The code is signed: exit code 3221225477 (0xC0000005) appears as 3221225477 - 4294967296 =
// -1073741819.
std::string failedWithCode(const std::string& program, int32_t code) {
  return program + ": execution failed (code " + std::to_string(code) + ")";
}

}  // namespace

TEST(DoExec, SilentChildGivesAnEmptyResult) {
  ScopedAgentScript env("");
  TJclEvent abort;
  auto result = TSmplFileExec::doExec(agentStubPath(), "", nullptr, &abort);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->getReturnCode(), 0u);
  EXPECT_EQ(result->getReturnText(), "");
  EXPECT_EQ(result->getOutputText(), "");
}

TEST(DoExec, CollectsEveryLineAndTheResultTexts) {
  ScopedAgentScript env(
      "out:[t] [TXT] first\\r\\n;err:plain\\n;out:drop\\rnext\\n;out:\\n;out:[t] [TXT] second\\n;out:[t] "
      "[NOTE] n");
  Lines seen;
  auto result = TSmplFileExec::doExec(
      agentStubPath(), "", [&](const std::string& l) { seen.push_back(l); }, nullptr);
  // Lines from both output streams stand in arrival order, each ended by CR LF whatever the child
  // wrote. A lone CR discards what came before it on the line, so "drop" is gone, and the last
  // line counts although no line end follows it. The result texts are joined without a CR LF at
  // the end.
  EXPECT_EQ(result->getOutputText(),
            "[t] [TXT] first\r\nplain\r\nnext\r\n\r\n[t] [TXT] second\r\n[t] [NOTE] n\r\n");
  EXPECT_EQ(result->getReturnText(), "first\r\nsecond");
  EXPECT_EQ(seen, (Lines{"[t] [TXT] first", "plain", "next", "", "[t] [TXT] second", "[t] [NOTE] n"}));
}

TEST(DoExec, CommandLineIsTheQuotedPathABlankAndTheParameters) {
  testing_support::ScratchFolder dir;
  const std::string folder = dir.file("folder with blanks");
  ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr));
  const std::string program = folder + "\\plimoX.exe";
  ASSERT_TRUE(CopyFileA(agentStubPath().c_str(), program.c_str(), FALSE));

  ScopedAgentScript env("cmdline");
  for (const std::string& params : {std::string(""), std::string("configFile=\"a b\" parentProcID=\"12\"")}) {
    auto result = TSmplFileExec::doExec(program, params, nullptr, nullptr);
    // The blank after the quoted path is there even when the parameters are empty.
    EXPECT_EQ(result->getOutputText(), "\"" + program + "\" " + params + "\r\n");
  }
}

// Error lines decide first: with "boom" printed and exit code 3, the message is "boom". The exit
// code counts only when no line was marked as an error. An empty error text is still a failure,
// with an empty message.
TEST(DoExec, FailuresInTheirOrder) {
  const std::string stub = agentStubPath();
  struct {
    const char* name;
    std::string script;
    std::string message;
  } cases[] = {
      {"error line with exit code 0", "out:[t] [ERR] boom\\n", "boom"},
      {"two error lines in arrival order", "out:[1] [ERR] one\\n;err:[2] [ERR] two", "one\r\ntwo"},
      {"empty error text", "out:[t] [ERR] \\n", ""},
      {"error and result kind", "out:[t] [TXTERR] both\\n", "both"},
      {"error lines before the exit code", "out:[t] [ERR] boom\\n;exit:3", "boom"},
      {"small letters mark no error", "out:[t] [err] x\\n;exit:0", "no exception"},
      {"exit code", "exit:3", failedWithCode(stub, 3)},
      {"exit code written signed", "exit:3221225477", failedWithCode(stub, -1073741819)},
      {"crash", "out:bye\\n;crash", failedWithCode(stub, -1073741819)},
  };
  for (const auto& c : cases) EXPECT_EQ(failureOf(stub, c.script), c.message) << c.name;
}

TEST(DoExec, RealExitCodeAllBitsSetCountsAsAFailedStart) {
  const std::string stub = agentStubPath();
  std::string message = failureOf(stub, "out:[t] [ERR] hidden\\n;exit:4294967295");
  // An exit code of 4294967295 is -1 when read as signed, and it wins even over the error line.
  // Only the beginning is compared: rfind from position 0 can match nowhere else.
  EXPECT_EQ(message.rfind("Unable to execute '" + stub + "' (code: ", 0), 0u) << message;
}

TEST(DoExec, FailedStartQuotesTheSystemMessage) {
  testing_support::ScratchFolder dir;
  const std::string missing = dir.file("no such agent.exe");
  const std::string text = platform::systemMessageText(ERROR_FILE_NOT_FOUND);
  // With an empty text the comparison below would pass without showing that the system message is
  // quoted.
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(failureOf(missing, ""), "Unable to execute '" + missing + "' (code: 2): " + text);
}

TEST(DoExec, AbortWhileRunningKeepsTheLinesBefore) {
  const std::string stub = agentStubPath();
  // One event serves both runs. This works because a run consumes the signal; left set, it would
  // abort the second run before its lines were read.
  TJclEvent abort;
  auto abortOnReady = [&](const std::string& l) {
    if (l == "ready") abort.SetEvent();
  };
  EXPECT_EQ(failureOf(stub, "out:one\\n;out:ready\\n;hang", &abort, abortOnReady),
            failedWithCode(stub, 1223));
  // The error line printed before the abort is still classified.
  EXPECT_EQ(failureOf(stub, "out:[t] [ERR] boom\\n;out:ready\\n;hang", &abort, abortOnReady), "boom");
}

TEST(DoExec, AbortPendingAtTheStartIsConsumed) {
  const std::string stub = agentStubPath();
  TJclEvent abort;
  abort.SetEvent();
  EXPECT_EQ(failureOf(stub, "hang", &abort), failedWithCode(stub, 1223));
  // A wait of zero that times out shows that the run has reset the event, so a later run with it
  // is not aborted.
  EXPECT_EQ(WaitForSingleObject(abort.handle(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

namespace {
// A type unrelated to the runner's own exceptions, so that catching it proves the handler's
// exception was not replaced.
class HandlerFailure : public std::exception {};
}  // namespace

TEST(DoExec, HandlerExceptionPassesUnchangedAndEndsTheChild) {
  ScopedAgentScript env("pid;out:[t] [ERR] boom\\n;out:ready\\n;hang");
  ChildWatch watch;
  TJclEvent abort;
  EXPECT_THROW(TSmplFileExec::doExec(
                   agentStubPath(), "",
                   [&](const std::string& l) {
                     // The child prints its process id first, so the watch must see each line
                     // before the throw on "ready". The error line that came earlier does not turn
                     // the outcome into the runner's exception.
                     watch.see(l);
                     if (l == "ready") throw HandlerFailure();
                   },
                   &abort),
               HandlerFailure);
  ASSERT_TRUE(watch.sawChild());
  EXPECT_TRUE(watch.childEnded());
  // 1223 is ERROR_CANCELLED. The hanging child would not end with it by itself, so it was
  // terminated.
  EXPECT_EQ(watch.childExitCode(), 1223u);
}

TEST(SystemMessage, TextIsTrimmedOrEmpty) {
  for (DWORD code : {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_CANCELLED}) {
    std::string text = platform::systemMessageText(code);
    ASSERT_FALSE(text.empty()) << code;
    char last = text.back();
    // The cast matters where char is signed: a letter above 127 in a localized message would be
    // negative and look like a control character.
    EXPECT_TRUE(last != '.' && static_cast<unsigned char>(last) > ' ') << code << ": " << text;
  }
  EXPECT_EQ(platform::systemMessageText(0x2FFFFFFF), "");
}

// Output past what one run may keep ends the run as the runner's own failure:
// the child is terminated, nothing of its output is returned. Each flood
// would be far more than the limit.
TEST(DoExec, OutputPastTheLimitTerminatesTheChildAndFails) {
  for (const auto& flood : testing_support::floods()) {
    ScopedAgentScript env("pid;" + flood.script);
    ChildWatch watch;
    TJclEvent abort;
    try {
      TSmplFileExec::doExec(
          agentStubPath(), "", [&](const std::string& l) { watch.see(l); }, &abort);
      ADD_FAILURE() << flood.name << ": no exception";
    } catch (const runner::ESmplFileExecOutputLimit& e) {
      EXPECT_EQ(e.Limit(), runner::kOutputLimit) << flood.name;
      // The limit is 128 * 1024 * 1024 bytes.
      EXPECT_EQ(e.message(), agentStubPath() + ": output passed the limit of 134217728 bytes") << flood.name;
    }
    ASSERT_TRUE(watch.sawChild()) << flood.name;
    EXPECT_TRUE(watch.childEnded()) << flood.name;
    EXPECT_EQ(watch.childExitCode(), 1223u) << flood.name;
  }
}

TEST(DoExec, HundredMegabytesStayUnderTheLimitAndAreKeptWhole) {
  // 100 MB in a million lines, as the benchmark prints.
  ScopedAgentScript env("repeat:1000000:" + std::string(99, 'x') + "\\n");
  TJclEvent abort;
  auto result = TSmplFileExec::doExec(agentStubPath(), "", nullptr, &abort);
  // A million lines of 99 characters and a line end are 100,000,000 bytes, below the limit of
  // 134,217,728. Taking the lines moves them out of the result, so its output text is empty
  // afterwards.
  auto lines = result->takeOutputLines();
  EXPECT_EQ(lines.Count(), 1000000u);
  EXPECT_EQ(lines[999999], std::string(99, 'x'));
  EXPECT_EQ(result->getOutputText(), "");
}
