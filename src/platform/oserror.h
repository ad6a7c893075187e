#pragma once
// Failed operating-system calls as EOSError with a readable message.
#include <windows.h>

#include <string>

#include "platform/exceptions.h"

namespace platform {

// Throws EOSError: "<what>. <the system's text> (error <code>)".
[[noreturn]] void raiseOSError(const std::string& what, DWORD code);

}  // namespace platform
