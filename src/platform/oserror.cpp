/*
 * Turns a Windows error code into a thrown EOSError, with a fixed text when none is found.
 */
#include "platform/oserror.h"

#include "platform/sysmessage.h"

namespace platform {

void raiseOSError(const std::string& what, DWORD code) {
  std::string text = systemMessageText(code);
  if (text.empty()) text = "System error";
  throw EOSError(what + ". " + text + " (error " + std::to_string(code) + ")", code);
}

}  // namespace platform
