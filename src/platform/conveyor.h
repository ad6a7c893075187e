#pragma once
// A fixed set of slots that cycle between one producer thread and one
// consumer thread: the producer takes a free slot, fills it and puts it; the
// consumer takes it, empties it and gives it back. The producer closes the
// conveyor when it is done, with the exception that stopped it, if any.
#include <windows.h>

#include <array>
#include <exception>

#include "platform/event.h"
#include "platform/handle.h"

namespace platform {

// Holds an exclusive slim lock for its scope.
class SlimLock {
 public:
  explicit SlimLock(SRWLOCK& lock) : lock_(lock) { AcquireSRWLockExclusive(&lock_); }
  ~SlimLock() { ReleaseSRWLockExclusive(&lock_); }
  SlimLock(const SlimLock&) = delete;
  SlimLock& operator=(const SlimLock&) = delete;

 private:
  SRWLOCK& lock_;
};

template <class T, std::size_t N>
class Conveyor {
 public:
  // abandon: a manual-reset event; once it is signalled no call blocks.
  explicit Conveyor(HANDLE abandon)
      : abandon_(abandon),
        filled_(createEvent(EventReset::Automatic)),
        freed_(createEvent(EventReset::Automatic)) {
    for (auto& s : slots_) free_.push_back(&s);
  }
  Conveyor(const Conveyor&) = delete;
  Conveyor& operator=(const Conveyor&) = delete;

  // Producer: a free slot; nullptr once abandoned.
  T* takeFree() {
    return takeWhen(freed_.get(), [&](T*& slot) { return pop(free_, slot); });
  }

  // Producer: hands a filled slot on.
  void put(T* slot) { push(full_, slot, filled_.get()); }

  // Producer: returns a slot that it did not fill.
  void unused(T* slot) { push(free_, slot, freed_.get()); }

  // Producer: no more slots come.
  void close(std::exception_ptr failure) {
    {
      SlimLock lock(mutex_);
      closed_ = true;
      failure_ = failure;
    }
    SetEvent(filled_.get());
  }

  // Consumer: signalled (auto-reset) when a slot was put or the conveyor closed.
  HANDLE filled() const { return filled_.get(); }

  // Consumer: the next filled slot, or nullptr when there is none now.
  T* tryTake() {
    SlimLock lock(mutex_);
    T* slot = nullptr;
    pop(full_, slot);
    return slot;
  }

  // Consumer: a filled slot waits to be taken.
  bool waiting() {
    SlimLock lock(mutex_);
    return !full_.empty();
  }

  // Consumer: returns an emptied slot.
  void giveBack(T* slot) { push(free_, slot, freed_.get()); }

  // Closed and nothing left to take.
  bool finished() {
    SlimLock lock(mutex_);
    return closed_ && full_.empty();
  }

  // What stopped the producer, once closed.
  std::exception_ptr failure() {
    SlimLock lock(mutex_);
    return failure_;
  }

 private:
  // Runs attempt under the lock until it answers true, waiting on event in
  // between; nullptr once abandoned.
  template <class Attempt>
  T* takeWhen(HANDLE event, Attempt attempt) {
    for (;;) {
      {
        SlimLock lock(mutex_);
        T* slot = nullptr;
        if (attempt(slot)) return slot;
      }
      HANDLE waits[2] = {abandon_, event};
      if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) return nullptr;
    }
  }

  // A queue of at most N slots that never allocates: the producer's thread
  // then allocates nothing while it runs.
  class SlotQueue {
   public:
    bool empty() const { return count_ == 0; }
    void push_back(T* slot) { slots_[(head_ + count_++) % N] = slot; }
    T* pop_front() {
      T* slot = slots_[head_];
      head_ = (head_ + 1) % N;
      --count_;
      return slot;
    }

   private:
    std::array<T*, N> slots_{};
    std::size_t head_ = 0, count_ = 0;
  };

  // Under the lock: the oldest slot of the list.
  static bool pop(SlotQueue& list, T*& slot) {
    if (list.empty()) return false;
    slot = list.pop_front();
    return true;
  }

  // Only an empty list can have a waiting taker: each set is a system call.
  void push(SlotQueue& list, T* slot, HANDLE event) {
    bool wake;
    {
      SlimLock lock(mutex_);
      wake = list.empty();
      list.push_back(slot);
    }
    if (wake) SetEvent(event);
  }

  HANDLE abandon_;
  UniqueHandle filled_, freed_;
  // A slim lock rather than std::mutex: it needs no kernel object and
  // allocates nothing.
  SRWLOCK mutex_ = SRWLOCK_INIT;
  std::array<T, N> slots_;
  SlotQueue free_;
  SlotQueue full_;
  bool closed_ = false;
  std::exception_ptr failure_;
};

}  // namespace platform
