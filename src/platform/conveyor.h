#pragma once
// A fixed set of slots that cycle between one producer thread and one
// consumer thread: the producer takes a free slot, fills it and puts it; the
// consumer takes it, empties it and gives it back. The producer closes the
// conveyor when it is done, with the exception that stopped it, if any.
#include <windows.h>

#include <array>
#include <deque>
#include <exception>
#include <mutex>
#include <vector>

#include "platform/handle.h"
#include "platform/oserror.h"

namespace platform {

template <class T, std::size_t N>
class Conveyor {
 public:
  // abandon: a manual-reset event; once it is signalled no call blocks.
  explicit Conveyor(HANDLE abandon) : abandon_(abandon), filled_(newEvent()), freed_(newEvent()) {
    for (auto& s : slots_) free_.push_back(&s);
  }
  Conveyor(const Conveyor&) = delete;
  Conveyor& operator=(const Conveyor&) = delete;

  // Producer: a free slot; nullptr once abandoned.
  T* takeFree() {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!free_.empty()) {
          T* s = free_.back();
          free_.pop_back();
          return s;
        }
      }
      if (!waitFor(freed_.get())) return nullptr;
    }
  }

  // Producer: hands a filled slot on.
  void put(T* slot) {
    bool wake;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      wake = full_.empty();
      full_.push_back(slot);
    }
    // Only an empty queue can have a waiting consumer: each set is a system call.
    if (wake) SetEvent(filled_.get());
  }

  // Producer: returns a slot that it did not fill.
  void unused(T* slot) { release(slot); }

  // Producer: no more slots come.
  void close(std::exception_ptr failure) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
      failure_ = failure;
    }
    SetEvent(filled_.get());
  }

  // Consumer: signalled (auto-reset) when a slot was put or the conveyor closed.
  HANDLE filled() const { return filled_.get(); }

  // Consumer: the next filled slot, or nullptr when there is none now.
  T* tryTake() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (full_.empty()) return nullptr;
    T* s = full_.front();
    full_.pop_front();
    return s;
  }

  // Consumer: the next filled slot; nullptr once closed and empty, or abandoned.
  T* take() {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!full_.empty()) {
          T* s = full_.front();
          full_.pop_front();
          return s;
        }
        if (closed_) return nullptr;
      }
      if (!waitFor(filled_.get())) return nullptr;
    }
  }

  // Consumer: returns an emptied slot.
  void giveBack(T* slot) { release(slot); }

  // Closed and nothing left to take.
  bool finished() {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_ && full_.empty();
  }

  // What stopped the producer, once closed.
  std::exception_ptr failure() {
    std::lock_guard<std::mutex> lock(mutex_);
    return failure_;
  }

 private:
  static UniqueHandle newEvent() {
    UniqueHandle e(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    if (!e) raiseOSError("Cannot create an event", GetLastError());
    return e;
  }

  // False when abandoned.
  bool waitFor(HANDLE event) const {
    HANDLE waits[2] = {abandon_, event};
    return ::WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1;
  }

  void release(T* slot) {
    bool wake;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      wake = free_.empty();
      free_.push_back(slot);
    }
    if (wake) SetEvent(freed_.get());
  }

  HANDLE abandon_;
  UniqueHandle filled_, freed_;
  std::mutex mutex_;
  std::array<T, N> slots_;
  std::vector<T*> free_;
  std::deque<T*> full_;
  bool closed_ = false;
  std::exception_ptr failure_;
};

}  // namespace platform
