#pragma once
// Runs an external program hidden, collects its merged output line by line,
// and classifies the bracketed lines into error and result texts.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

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
  virtual const std::string& getOutputText() const = 0;
  virtual void setReturnCode(uint32_t aReturnCode) = 0;
  virtual void setReturnText(std::string aReturnText) = 0;
  virtual void setOutputText(std::string aOutputText) = 0;
};
using ISmplExecResultPtr = std::shared_ptr<ISmplExecResult>;

class ESmplFileExecException : public platform::Exception {
 public:
  using platform::Exception::Exception;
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
  void applicationOut(std::string&& AOutputText);

  TTextHandler fTxtHandler;
  platform::TJclStringList fOutputData;  // every line of the run, in arrival order
};

// The texts of the bracketed lines "[field] [kind] text": kinds that contain
// "ERR" give error texts, kinds that contain "TXT" result texts (both may
// apply), in arrival order.
struct TOutputClassification {
  platform::TJclStringList errParts;
  platform::TJclStringList txtParts;
};
TOutputClassification classifyOutput(const platform::TJclStringList& lines);

}  // namespace runner
