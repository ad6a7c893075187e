#pragma once
// Counts of a process's kernel handles and threads, for leak checks.
//
// GetProcessHandleCount is a stub under Wine (always 0), so handles are
// counted in the system's handle table (NtQuerySystemInformation, class 16).
#include <windows.h>

#include <cstddef>
#include <map>

namespace testing_support {

// Throws std::runtime_error when the table cannot be read.
std::size_t processHandleCount(DWORD processId = GetCurrentProcessId());

// The process's handles by the table's object type number, for telling
// what a difference in the count consists of.
std::map<int, std::size_t> processHandleTypes(DWORD processId = GetCurrentProcessId());

// Threads of the process in a toolhelp snapshot; throws std::runtime_error.
std::size_t processThreadCount(DWORD processId = GetCurrentProcessId());

}  // namespace testing_support
