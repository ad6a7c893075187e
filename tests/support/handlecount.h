#pragma once
// Counts of a process's kernel handles, threads and module loads, for leak
// checks; and the state of its loader lock.
//
// GetProcessHandleCount is a stub under Wine (always 0), so the handle
// counts probe each value of this process's handle table: they see only the
// calling process.
#include <windows.h>

#include <cstddef>
#include <map>
#include <string>

namespace testing_support {

// Throws std::runtime_error when the table cannot be read.
std::size_t processHandleCount();

// The process's handles by their object type's name, for telling what a
// difference in the count consists of.
std::map<std::string, std::size_t> processHandleTypes();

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
