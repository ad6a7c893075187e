#pragma once
// Counts of a process's kernel handles and threads, for leak checks.
//
// GetProcessHandleCount is a stub under Wine (always 0), so handles are
// counted in the system's handle table (NtQuerySystemInformation, class 16).
#include <windows.h>

#include <cstddef>

namespace testing_support {

// Throws std::runtime_error when the table cannot be read.
std::size_t processHandleCount(DWORD processId = GetCurrentProcessId());

// Threads of the process in a toolhelp snapshot; throws std::runtime_error.
std::size_t processThreadCount(DWORD processId = GetCurrentProcessId());

}  // namespace testing_support
