#pragma once
// Runs an external program hidden, collects its merged output line by line,
// and classifies the bracketed lines into error and result texts.
#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/event.h"
#include "platform/exceptions.h"
#include "platform/stringlist.h"

namespace runner {

// The result of one run.
class ISmplExecResult {
 public:
  static constexpr GUID IID = {0x8FAB5242, 0xE0FA, 0x4F08, {0xB8, 0xBD, 0x48, 0x7A, 0xC5, 0xAD, 0x09, 0x5B}};
  virtual ~ISmplExecResult() = default;
  virtual uint32_t getReturnCode() const = 0;
  virtual const std::string& getReturnText() const = 0;
  virtual std::string getOutputText() const = 0;
  virtual void setReturnCode(uint32_t aReturnCode) = 0;
  virtual void setReturnText(std::string aReturnText) = 0;
  virtual void setOutputText(std::string aOutputText) = 0;
  // OutputText handed on as its lines, without a copy of the whole output:
  // the lines, each followed by CR LF, are the text.
  virtual void setOutputLines(platform::TJclStringList aOutputLines) = 0;
  // The lines of OutputText, moved out; OutputText is empty afterwards.
  virtual platform::TJclStringList takeOutputLines() = 0;
};
using ISmplExecResultPtr = std::shared_ptr<ISmplExecResult>;

class ESmplFileExecException : public platform::Exception {
 public:
  using platform::Exception::Exception;
};

// The most bytes of output that one run keeps, the line being cut included:
// the output lives in the host's address space. A line counts its bytes, its
// CR LF and TJclStringList::kLineCost for its place in the list's index.
constexpr std::size_t kOutputLimit = 128 * 1024 * 1024;

// A run whose output passed kOutputLimit: the child was terminated and its
// output dropped. The message names the program and the limit.
class ESmplFileExecOutputLimit : public ESmplFileExecException {
 public:
  ESmplFileExecOutputLimit(const std::string& fileName, std::size_t limit);
  std::size_t Limit() const { return limit_; }

 private:
  std::size_t limit_;
};

using TTextHandler = std::function<void(const std::string& line)>;

class TSmplFileExec {
 public:
  // Runs "AFileName" AParamStr to its end on the calling thread. Throws
  // ESmplFileExecException on a failed start, error lines or a non-zero exit
  // code; an exception from ATxtHandler passes unchanged. ATermEvnt may be
  // null; its signal terminates the child with exit code 1223.
  static ISmplExecResultPtr doExec(const std::string& AFileName, const std::string& AParamStr,
                                   const TTextHandler& ATxtHandler, platform::TJclEvent* ATermEvnt);

 private:
  TSmplFileExec() = default;
  // ATermFlag is looked at only when ATermEvnt is null.
  ISmplExecResultPtr intSmplExecFile(const std::string& AFileName, const std::string& AParamStr,
                                     const TTextHandler& ATxtHandler, const std::atomic<bool>* ATermFlag,
                                     platform::TJclEvent* ATermEvnt);
  void applicationOut(std::string_view AOutputText);
  // Throws ESmplFileExecOutputLimit when the lines kept and `bytes` more
  // would pass kOutputLimit; answers what is left beside the lines kept, the
  // most that `bytes` may grow to.
  std::size_t roomFor(std::size_t bytes) const;

  std::string fFileName;
  TTextHandler fTxtHandler;
  platform::TJclStringList fOutputData;  // every line of the run, in arrival order
};

// The texts of the bracketed lines "[field] [kind] text": kinds that contain
// "ERR" give error texts, kinds that contain "TXT" result texts (both may
// apply), in arrival order. The texts are views into the lines: the output
// is not copied again for them.
struct TOutputClassification {
  std::vector<std::string_view> errParts;
  std::vector<std::string_view> txtParts;
};
TOutputClassification classifyOutput(const platform::TJclStringList& lines);

// The parts joined with CR LF, none after the last; no slack.
std::string joinParts(const std::vector<std::string_view>& parts);

// Whether the line holds "[", later "] [" and later still "] ": without them
// the line pattern cannot match, which one pass tells without the regular
// expression (whose search takes quadratic time on such a line).
bool mayHoldBracketedFields(std::string_view line);

}  // namespace runner
