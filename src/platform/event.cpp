/*
 * Wraps Win32 events in owning handles and turns failed calls into exceptions, while the wait
 * reports its own failures as a WaitResult.
 */
#include "platform/event.h"

#include "platform/oserror.h"

namespace platform {

UniqueHandle createEvent(EventReset reset) {
  UniqueHandle event(CreateEventA(nullptr, reset == EventReset::Manual, FALSE, nullptr));
  if (!event) raiseOSError("Cannot create an event", GetLastError());
  return event;
}

TJclEvent::TJclEvent() : handle_(createEvent(EventReset::Automatic)) {}

void TJclEvent::SetEvent() {
  if (!::SetEvent(handle_.get())) raiseOSError("Cannot signal an event", GetLastError());
}

void TJclEvent::ResetEvent() {
  if (!::ResetEvent(handle_.get())) raiseOSError("Cannot reset an event", GetLastError());
}

WaitResult WaitForMultipleObjects(std::initializer_list<const TJclEvent*> events, DWORD timeoutMs,
                                  int* signaledIndex) {
  HANDLE handles[MAXIMUM_WAIT_OBJECTS];
  // Checked before the loop, since handles has room for only MAXIMUM_WAIT_OBJECTS entries.
  if (events.size() == 0 || events.size() > MAXIMUM_WAIT_OBJECTS) return WaitResult::Failed;
  DWORD count = 0;
  for (const TJclEvent* e : events) {
    if (e == nullptr) return WaitResult::Failed;
    handles[count++] = e->handle();
  }
  // FALSE waits for any one event; when several are signalled the lowest index wins and the others
  // keep their signal.
  DWORD r = ::WaitForMultipleObjects(count, handles, FALSE, timeoutMs);
  // With three events, WAIT_OBJECT_0 + 2 gives index 2; signaledIndex stays untouched on other
  // results.
  if (r < WAIT_OBJECT_0 + count) {
    if (signaledIndex != nullptr) *signaledIndex = static_cast<int>(r - WAIT_OBJECT_0);
    return WaitResult::Signaled;
  }
  return r == WAIT_TIMEOUT ? WaitResult::Timeout : WaitResult::Failed;
}

}  // namespace platform
