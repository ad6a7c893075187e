#pragma once
// Keeps hold of the processes that the agent stand-in names in its output
// ("pid=N" for itself, "grandchild=N" for a grandchild it started), so a test
// can look at their end; grandchildren still alive are ended with the watch.
#include <windows.h>

#include <string>
#include <vector>

#include "platform/handle.h"

class ChildWatch {
 public:
  ChildWatch() = default;
  ChildWatch(const ChildWatch&) = delete;
  ChildWatch& operator=(const ChildWatch&) = delete;
  ~ChildWatch();

  // Call with every output line.
  void see(const std::string& line);

  bool sawChild() const { return static_cast<bool>(child_); }
  // Waits up to timeoutMs for the child's end; true when it has ended.
  bool childEnded(DWORD timeoutMs = 0) const;
  DWORD childExitCode() const;
  std::size_t grandchildren() const { return grandchildren_.size(); }

 private:
  platform::UniqueHandle child_;
  std::vector<platform::UniqueHandle> grandchildren_;
};
