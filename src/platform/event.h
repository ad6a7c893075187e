#pragma once
// Kernel events and waits: an unnamed auto-reset event, and a wait for any
// one of several events with a time-out.
#include <windows.h>

#include <initializer_list>

#include "platform/handle.h"

namespace platform {

enum class EventReset { Automatic, Manual };

// A new unnamed event, not signalled. Throws EOSError when it cannot be
// created.
UniqueHandle createEvent(EventReset reset);

// Unnamed, automatic reset, not signalled at creation. Throws EOSError when
// the event cannot be created.
class TJclEvent {
 public:
  TJclEvent();
  TJclEvent(const TJclEvent&) = delete;
  TJclEvent& operator=(const TJclEvent&) = delete;

  void SetEvent();
  void ResetEvent();
  HANDLE handle() const { return handle_.get(); }

 private:
  UniqueHandle handle_;
};

enum class WaitResult { Signaled, Timeout, Failed };

// Waits until any one of the events is signalled (consuming that signal) or
// the time-out in milliseconds has passed. signaledIndex receives the index.
WaitResult WaitForMultipleObjects(std::initializer_list<const TJclEvent*> events, DWORD timeoutMs,
                                  int* signaledIndex = nullptr);

}  // namespace platform
