#include "platform/oserror.h"

namespace platform {

std::string SysErrorMessage(DWORD code) {
  char* text = nullptr;
  DWORD len = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string result;
  if (len != 0 && text != nullptr) result.assign(text, len);
  if (text != nullptr) LocalFree(text);
  while (!result.empty() && (result.back() == '\r' || result.back() == '\n' || result.back() == ' ' ||
                             result.back() == '.'))
    result.pop_back();
  if (result.empty()) result = "Unknown error";
  return result;
}

void raiseOSError(const std::string& what, DWORD code) {
  throw EOSError(what + ". " + SysErrorMessage(code) + " (error " + std::to_string(code) + ")", code);
}

}  // namespace platform
