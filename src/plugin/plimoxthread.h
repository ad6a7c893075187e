#pragma once
// The worker that keeps the upload agent running: each pass completes and
// saves the agent's configuration, runs the agent to its end, replaces the
// log file with its output and pauses. The first failure ends it silently;
// a stop request ends it at once, terminating a running agent.
#include <windows.h>

#include <atomic>
#include <memory>

#include "platform/event.h"
#include "platform/handle.h"
#include "platform/xmldoc.h"

namespace plugin {

// The stop state, shared by the owner and its worker so that a stop request
// after the worker has ended touches nothing freed.
class WorkerStop {
 public:
  WorkerStop() = default;  // throws EOSError when the abort event cannot be made
  WorkerStop(const WorkerStop&) = delete;
  WorkerStop& operator=(const WorkerStop&) = delete;

  // Sets the terminate flag, then signals the abort event; never waits.
  // Once the worker has ended it does nothing.
  void killSelfAndChild();

  bool Terminated() const { return fTerminated.load(); }
  bool ended() const { return fEnded.load(); }
  // The worker's thread; signalled when it has fully ended, the module
  // reference it held released.
  HANDLE threadHandle() const { return fThreadHandle.get(); }
  const platform::TJclEvent& abortEvent() const { return fAbortChild; }

 private:
  friend class TPlimoXThread;
  std::atomic<bool> fTerminated{false};
  std::atomic<bool> fEnded{false};
  platform::TJclEvent fAbortChild;
  platform::UniqueHandle fThreadHandle;
};

class TPlimoXThread {
 public:
  static constexpr DWORD kPauseMs = 300000;

  // Runs on the new thread's stop state after the thread has been made and
  // before it is set running (tests reach the state "not begun" with it).
  using BeforeStart = void (*)(WorkerStop&) noexcept;

  // Starts a worker on the document and returns its stop state. The worker
  // runs as soon as this returns. Throws when the event or the thread cannot
  // be made; nothing then runs and nothing is kept.
  static std::shared_ptr<WorkerStop> CreateWithConfig(platform::IXmlDocumentPtr aConfigData,
                                                      DWORD pauseMs = kPauseMs,
                                                      BeforeStart beforeStart = nullptr);

  TPlimoXThread(const TPlimoXThread&) = delete;
  TPlimoXThread& operator=(const TPlimoXThread&) = delete;

 private:
  TPlimoXThread(platform::IXmlDocumentPtr aConfigData, std::shared_ptr<WorkerStop> stop, DWORD pauseMs,
                HMODULE module);
  static DWORD WINAPI threadMain(void* self);
  void execute();
  bool Terminated() const { return fStop->Terminated(); }

  platform::IXmlDocumentPtr fConfigData;
  std::shared_ptr<WorkerStop> fStop;
  DWORD fPauseMs;
  HMODULE fModule;  // the reference that keeps our code loaded until the thread ends
};

}  // namespace plugin
