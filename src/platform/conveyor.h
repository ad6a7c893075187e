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
    for (;;) {
      {
        SlimLock lock(mutex_);
        T* slot = nullptr;
        if (pop(free_, slot)) return slot;
        freeTakerWaits_ = true;
      }
      HANDLE waits[2] = {abandon_, freed_.get()};
      if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) return nullptr;
    }
  }

  // Producer: hands a filled slot on.
  void put(T* slot) { push(full_, slot, filled_.get(), filledTakerWaits_); }

  // Producer: returns a slot that it did not fill.
  void unused(T* slot) { push(free_, slot, freed_.get(), freeTakerWaits_); }

  // Producer: no more slots come.
  void close(std::exception_ptr failure) {
    {
      SlimLock lock(mutex_);
      closed_ = true;
      failure_ = failure;
    }
    SetEvent(filled_.get());
  }

  // Consumer: signalled (auto-reset) when the conveyor closed, or when a slot
  // was put after waiting() had answered no.
  HANDLE filled() const { return filled_.get(); }

  // Consumer: the next filled slot, or nullptr when there is none now.
  T* tryTake() {
    SlimLock lock(mutex_);
    T* slot = nullptr;
    pop(full_, slot);
    return slot;
  }

  // Consumer: a filled slot waits to be taken. When none does, the next put
  // signals filled(): ask this before every wait on it.
  bool waiting() {
    SlimLock lock(mutex_);
    if (!full_.empty()) return true;
    filledTakerWaits_ = true;
    return false;
  }

  // Consumer: returns an emptied slot.
  void giveBack(T* slot) { push(free_, slot, freed_.get(), freeTakerWaits_); }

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

  // Sets the event only for a taker that found the list empty and may be
  // waiting: each set is a system call, too dear for every slot.
  void push(SlotQueue& list, T* slot, HANDLE event, bool& takerWaits) {
    bool wake;
    {
      SlimLock lock(mutex_);
      wake = takerWaits;
      takerWaits = false;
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
  // A taker found its list empty since the last push onto it.
  bool freeTakerWaits_ = false, filledTakerWaits_ = false;
  std::exception_ptr failure_;
};

}  // namespace platform
