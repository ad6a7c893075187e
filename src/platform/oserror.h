#pragma once
// Failed operating-system calls as EOSError with a readable message.
#include <windows.h>

#include <string>

#include "platform/exceptions.h"

namespace platform {

// The system's text for an error code, without the trailing line break.
std::string SysErrorMessage(DWORD code);

// Throws EOSError: "<what>. <system text> (error <code>)".
[[noreturn]] void raiseOSError(const std::string& what, DWORD code);

}  // namespace platform
