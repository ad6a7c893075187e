#pragma once
// The exception family of the plug-in's own code. Every failure inside the
// plug-in is a C++ exception derived from Exception; at the host boundary it
// becomes a structured exception (see seh.h).
#include <string>
#include <utility>

namespace platform {

class Exception {
 public:
  explicit Exception(std::string message) : message_(std::move(message)) {}
  virtual ~Exception() = default;
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// Raised by index and range checks.
class ERangeError : public Exception {
 public:
  ERangeError() : Exception("Range check error") {}
};

// Raised when checked integer arithmetic overflows.
class EIntOverflow : public Exception {
 public:
  EIntOverflow() : Exception("Integer overflow") {}
};

// A failed operating-system call: the message, and the error code kept.
class EOSError : public Exception {
 public:
  EOSError(std::string message, unsigned long code) : Exception(std::move(message)), code_(code) {}
  unsigned long code() const { return code_; }

 private:
  unsigned long code_;
};

}  // namespace platform
