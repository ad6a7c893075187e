/*
 * Reads the system's text into a fixed stack buffer and trims its tail by length alone: "Access is
 * denied." with its CR LF loses three characters.
 */
#include "platform/sysmessage.h"

namespace platform {

std::string systemMessageText(DWORD code) {
  char buffer[256];
  DWORD len = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                             buffer, sizeof buffer, nullptr);
  while (len > 0 && (static_cast<unsigned char>(buffer[len - 1]) <= ' ' || buffer[len - 1] == '.')) --len;
  return std::string(buffer, len);
}

}  // namespace platform
