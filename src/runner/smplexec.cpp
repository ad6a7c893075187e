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
  for (std::size_t i = 0; i < lines.Count(); ++i) {
    const std::string_view line = lines[i];
    if (!mayHoldBracketedFields(line)) continue;
    // The groups lie in the line itself: a long line is not copied.
    const std::vector<std::string_view> logParts = matchGrouped(line, kLinePattern, "i");
    if (logParts.size() <= 3) continue;
    const std::string_view kind = logParts[2];
    if (kind.find("ERR") != std::string::npos) result.errParts.push_back(logParts[3]);
    if (kind.find("TXT") != std::string::npos) result.txtParts.push_back(logParts[3]);
  }
  return result;
}

std::string joinParts(const std::vector<std::string_view>& parts) {
  std::size_t size = 0;
  for (std::string_view part : parts) size += part.size() + kLineEnd.size();
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) out.append(kLineEnd);
    out.append(parts[i]);
  }
  return out;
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
  fOutputData.LimitGrowthTo(kOutputLimit);
  auto result = std::make_shared<TSmpExecResult>();
  const std::string commandLine = "\"" + AFileName + "\" " + AParamStr;
  const platform::TOutputLineCallback out = [this](std::string_view line) { applicationOut(line); };
  const platform::TPendingLineCallback pending = [this](std::size_t bytes) { return roomFor(bytes); };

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

  const TOutputClassification parts = classifyOutput(fOutputData);
  result->setReturnText(joinParts(parts.txtParts));
  if (!parts.errParts.empty()) throw ESmplFileExecException(joinParts(parts.errParts));
  result->setOutputLines(std::move(fOutputData));
  if (returnCode != 0)
    throw ESmplFileExecException(AFileName + ": execution failed (code " +
                                 std::to_string(static_cast<int32_t>(returnCode)) + ")");
  return result;
}

void TSmplFileExec::applicationOut(std::string_view AOutputText) {
  roomFor(platform::TJclStringList::countedBytes(AOutputText));
  fOutputData.Add(AOutputText);
  if (fTxtHandler) fTxtHandler(std::string(AOutputText));
}

std::size_t TSmplFileExec::roomFor(std::size_t bytes) const {
  const std::size_t kept = fOutputData.CountedBytes();
  if (bytes > kOutputLimit - kept) throw ESmplFileExecOutputLimit(fFileName, kOutputLimit);
  return kOutputLimit - kept;
}

}  // namespace runner
