/*
 * Turns process ids named in output lines into open handles, which keep a process's exit code
 * readable after its end. Only grandchildren are opened with the right to terminate, as only they
 * are ended by the destructor.
 */
#include "support/childwatch.h"

#include <cstdlib>

namespace {

platform::UniqueHandle openNamed(const std::string& line, const std::string& prefix, DWORD access) {
  if (line.rfind(prefix, 0) != 0) return platform::UniqueHandle();
  DWORD id = std::strtoul(line.c_str() + prefix.size(), nullptr, 10);
  return platform::UniqueHandle(OpenProcess(access, FALSE, id));
}

}  // namespace

ChildWatch::~ChildWatch() {
  for (auto& g : grandchildren_) {
    TerminateProcess(g.get(), 0);
    // TerminateProcess only starts the end; the wait, up to 10 seconds for each process, lets it
    // finish.
    WaitForSingleObject(g.get(), 10000);
  }
}

void ChildWatch::see(const std::string& line) {
  constexpr DWORD access = SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION;
  if (auto h = openNamed(line, "pid=", access)) child_ = std::move(h);
  if (auto h = openNamed(line, "grandchild=", access | PROCESS_TERMINATE))
    grandchildren_.push_back(std::move(h));
}

bool ChildWatch::childEnded(DWORD timeoutMs) const {
  return child_ && WaitForSingleObject(child_.get(), timeoutMs) == WAIT_OBJECT_0;
}

DWORD ChildWatch::childExitCode() const {
  DWORD code = 0;
  // Without a child, or when the query fails, the answer is 0xFFFFFFFF; a child still running
  // gives 259 (STILL_ACTIVE).
  if (!child_ || !GetExitCodeProcess(child_.get(), &code)) return 0xFFFFFFFF;
  return code;
}
