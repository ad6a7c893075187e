#pragma once
// Access control for files that hold secrets in clear.
#include <windows.h>

namespace platform {

// Replaces the DACL of the open file with a protected one (nothing inherited)
// that admits only the current process's user, SYSTEM and Administrators.
// The handle needs WRITE_DAC. Throws EOSError.
void makePrivateToUser(HANDLE file);

}  // namespace platform
