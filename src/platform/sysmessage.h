#pragma once
// The system's message text for an error code, as failure messages quote it.
#include <windows.h>

#include <string>

namespace platform {

// Read in the system's default language into 256 characters; empty when the
// system has no text for the code or the text does not fit. Trailing blanks,
// control characters and full stops are cut off.
std::string systemMessageText(DWORD code);

}  // namespace platform
