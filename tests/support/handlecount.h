#pragma once
// Counts of a process's kernel handles, threads and module loads, for leak
// checks; and the state of its loader lock.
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

// How often the loader holds a module of this process: the load count of its
// entry in the process's module list, as Wine keeps it; 0 when not loaded.
int moduleLoadCount(HMODULE module);

// The loader lock as its critical section shows it: the thread that holds
// it, and its lock count, which moves when another thread starts waiting.
struct LoaderLockState {
  DWORD owner;
  LONG lockCount;
};
LoaderLockState loaderLockState();

}  // namespace testing_support
