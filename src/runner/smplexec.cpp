/*
 * Runs a child program and turns its output lines into a result or an exception. Each run gets its
 * own runner, whose callbacks store the lines, pass them to the caller's handler and stop the run
 * when the output grows too large. Once the child has ended, the stored lines are sorted into
 * error and result texts and moved into the result. A failed start is reported first, then error
 * texts, then a non-zero exit code.
 */
#include "runner/smplexec.h"

#include <utility>

#include "platform/execute.h"
#include "platform/sysmessage.h"
#include "runner/regexutl.h"

namespace runner {

namespace {

// The groups are greedy, so extra brackets go to the first one: "[a] [b] [c] d" gives "a] [b", "c"
// and "d".
constexpr const char* kLinePattern = "\\[(.*)\\] \\[(.*)\\] (.*)";
constexpr std::string_view kLineEnd = "\r\n";

class TSmpExecResult final : public ISmplExecResult {
 public:
  uint32_t getReturnCode() const override { return fReturnCode; }
  const std::string& getReturnText() const override { return fReturnText; }
  std::string getOutputText() const override {
    return fOutputLines.Count() > 0 ? fOutputLines.Text() : fOutputText;
  }
  void setReturnCode(uint32_t aReturnCode) override { fReturnCode = aReturnCode; }
  void setReturnText(std::string aReturnText) override { fReturnText = std::move(aReturnText); }
  void setOutputText(std::string aOutputText) override {
    fOutputText = std::move(aOutputText);
    // getOutputText prefers the lines, so old ones left here would hide the new text.
    fOutputLines.Clear();
  }
  void setOutputLines(platform::TJclStringList aOutputLines) override {
    fOutputLines = std::move(aOutputLines);
    fOutputText.clear();
  }
  platform::TJclStringList takeOutputLines() override {
    platform::TJclStringList lines = std::move(fOutputLines);
    if (lines.Count() == 0) lines = platform::TJclStringList::FromText(std::exchange(fOutputText, {}));
    // Empties both members, whatever the move left in the list.
    setOutputText({});
    return lines;
  }

 private:
  uint32_t fReturnCode = 0;
  std::string fReturnText;
  // OutputText: the lines when they were set, else the text.
  std::string fOutputText;
  platform::TJclStringList fOutputLines;
};

}  // namespace

ESmplFileExecOutputLimit::ESmplFileExecOutputLimit(const std::string& fileName, std::size_t limit)
    : ESmplFileExecException(fileName + ": output passed the limit of " + std::to_string(limit) + " bytes"),
      limit_(limit) {}

bool mayHoldBracketedFields(std::string_view line) {
  std::size_t at = line.find('[');
  if (at == std::string_view::npos) return false;
  at = line.find("] [", at + 1);
  if (at == std::string_view::npos) return false;
  // Searching from at + 3 skips the "] [" just found, whose own "] " must not count as the end of
  // the second field: "[a] [b" gives false, "[a] [b] c" true.
  return line.find("] ", at + 3) != std::string_view::npos;
}

TOutputClassification classifyOutput(const platform::TJclStringList& lines) {
  TOutputClassification result;
  platform::TJclStringList logParts;
  for (std::size_t i = 0; i < lines.Count(); ++i) {
    const std::string_view line = lines[i];
    if (!mayHoldBracketedFields(line)) continue;
    logParts.Clear();
    listGrouped(std::string(line), kLinePattern, "i", logParts);
    // Entry 2 is the second bracket and entry 3 the text after it: "[x] [ERR] disk full" adds
    // "disk full" to errParts.
    if (logParts.Count() <= 3) continue;
    const std::string_view kind = logParts[2];
    if (kind.find("ERR") != std::string::npos) result.errParts.Add(logParts[3]);
    if (kind.find("TXT") != std::string::npos) result.txtParts.Add(logParts[3]);
  }
  return result;
}

ISmplExecResultPtr TSmplFileExec::doExec(const std::string& AFileName, const std::string& AParamStr,
                                         const TTextHandler& ATxtHandler, platform::TJclEvent* ATermEvnt) {
  TSmplFileExec runner;
  return runner.intSmplExecFile(AFileName, AParamStr, ATxtHandler, nullptr, ATermEvnt);
}

ISmplExecResultPtr TSmplFileExec::intSmplExecFile(const std::string& AFileName, const std::string& AParamStr,
                                                  const TTextHandler& ATxtHandler,
                                                  const std::atomic<bool>* ATermFlag,
                                                  platform::TJclEvent* ATermEvnt) {
  fFileName = AFileName;
  fTxtHandler = ATxtHandler;
  auto result = std::make_shared<TSmpExecResult>();
  // Only the program path is quoted; AParamStr goes in as it is, so the caller quotes its
  // arguments.
  const std::string commandLine = "\"" + AFileName + "\" " + AParamStr;
  const platform::TOutputLineCallback out = [this](std::string_view line) { applicationOut(line); };
  // Counts a line that has not ended yet, so a child that writes no line break still meets the
  // limit.
  const platform::TPendingLineCallback pending = [this](std::size_t bytes) { keepWithinLimit(bytes); };

  constexpr auto priority = platform::TJclProcessPriority::ppNormal;
  const platform::ExecuteOutcome outcome =
      platform::executeChild(commandLine, ATermEvnt, ATermFlag, out, false, priority, pending);
  const uint32_t returnCode = outcome.exitCode;
  const DWORD lastError = outcome.error;
  result->setReturnCode(returnCode);

  if (returnCode == platform::kExecuteFailed) {
    const int32_t lstError = static_cast<int32_t>(lastError);
    throw ESmplFileExecException("Unable to execute '" + AFileName + "' (code: " + std::to_string(lstError) +
                                 "): " + platform::systemMessageText(lastError));
  }

  // Must come before the move below, which takes the lines out of fOutputData.
  TOutputClassification parts = classifyOutput(fOutputData);
  result->setOutputLines(std::move(fOutputData));
  result->setReturnText(parts.txtParts.Join(kLineEnd));

  if (parts.errParts.Count() > 0) throw ESmplFileExecException(parts.errParts.Join(kLineEnd));
  // The cast prints the code signed: 0xC0000005 appears as -1073741819.
  if (returnCode != 0)
    throw ESmplFileExecException(AFileName + ": execution failed (code " +
                                 std::to_string(static_cast<int32_t>(returnCode)) + ")");
  return result;
}

void TSmplFileExec::applicationOut(std::string_view AOutputText) {
  fOutputData.Add(AOutputText);
  // The line is already stored, so nothing is pending; a line that passes the limit throws here
  // and does not reach the handler.
  keepWithinLimit(0);
  if (fTxtHandler) fTxtHandler(std::string(AOutputText));
}

void TSmplFileExec::keepWithinLimit(std::size_t pendingBytes) const {
  if (fOutputData.HeldBytes() + pendingBytes > kOutputLimit)
    throw ESmplFileExecOutputLimit(fFileName, kOutputLimit);
}

}  // namespace runner
