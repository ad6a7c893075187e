#include "runner/smplexec.h"

#include "platform/execute.h"
#include "platform/sysmessage.h"
#include "runner/regexutl.h"

namespace runner {

namespace {

constexpr const char* kLinePattern = "\\[(.*)\\] \\[(.*)\\] (.*)";
constexpr std::string_view kLineEnd = "\r\n";

class TSmpExecResult final : public ISmplExecResult {
 public:
  uint32_t getReturnCode() const override { return fReturnCode; }
  const std::string& getReturnText() const override { return fReturnText; }
  const std::string& getOutputText() const override { return fOutputText; }
  void setReturnCode(uint32_t aReturnCode) override { fReturnCode = aReturnCode; }
  void setReturnText(std::string aReturnText) override { fReturnText = std::move(aReturnText); }
  void setOutputText(std::string aOutputText) override { fOutputText = std::move(aOutputText); }

 private:
  uint32_t fReturnCode = 0;
  std::string fReturnText;
  std::string fOutputText;
};

}  // namespace

TOutputClassification classifyOutput(const platform::TJclStringList& lines) {
  TOutputClassification result;
  platform::TJclStringList logParts;
  for (const std::string& line : lines.items()) {
    logParts.Clear();
    listGrouped(line, kLinePattern, "i", logParts);
    if (logParts.Count() <= 3) continue;
    const std::string& kind = logParts[2];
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
  fTxtHandler = ATxtHandler;
  auto result = std::make_shared<TSmpExecResult>();
  const std::string commandLine = "\"" + AFileName + "\" " + AParamStr;
  const platform::TOutputLineCallback out = [this](std::string&& line) { applicationOut(std::move(line)); };

  const uint32_t returnCode = ATermEvnt != nullptr ? platform::Execute(commandLine, *ATermEvnt, out, false)
                                                   : platform::Execute(commandLine, out, false, ATermFlag);
  const DWORD lastError = GetLastError();
  result->setReturnCode(returnCode);

  if (returnCode == platform::kExecuteFailed) {
    const int32_t lstError = static_cast<int32_t>(lastError);
    throw ESmplFileExecException("Unable to execute '" + AFileName + "' (code: " + std::to_string(lstError) +
                                 "): " + platform::SystemMessageText(lastError));
  }

  TOutputClassification parts = classifyOutput(fOutputData);
  result->setOutputText(fOutputData.Text());
  result->setReturnText(parts.txtParts.Join(kLineEnd));

  if (parts.errParts.Count() > 0) throw ESmplFileExecException(parts.errParts.Join(kLineEnd));
  if (returnCode != 0)
    throw ESmplFileExecException(AFileName + ": execution failed (code " +
                                 std::to_string(static_cast<int32_t>(returnCode)) + ")");
  return result;
}

void TSmplFileExec::applicationOut(std::string&& AOutputText) {
  fOutputData.Add(std::move(AOutputText));
  if (fTxtHandler) fTxtHandler(fOutputData.items().back());
}

}  // namespace runner
