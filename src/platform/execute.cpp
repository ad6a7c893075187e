#include "platform/execute.h"

#include <mutex>
#include <vector>

#include "platform/handle.h"
#include "platform/oserror.h"
#include "platform/outputchannel.h"

namespace platform {

namespace {

DWORD priorityClass(TJclProcessPriority p) {
  switch (p) {
    case TJclProcessPriority::ppIdle:
      return IDLE_PRIORITY_CLASS;
    case TJclProcessPriority::ppHigh:
      return HIGH_PRIORITY_CLASS;
    case TJclProcessPriority::ppRealTime:
      return REALTIME_PRIORITY_CLASS;
    case TJclProcessPriority::ppNormal:
      break;
  }
  return NORMAL_PRIORITY_CLASS;
}

// Held from the creation of a child's inheritable write end until this
// process's copy of it is closed, so that a child started at the same moment
// on another thread does not inherit it, even one that other code of this
// process starts without a handle list.
std::mutex& launchLock() {
  static std::mutex lock;
  return lock;
}

struct AbortRequest {
  HANDLE event = nullptr;                   // auto-reset: the wait consumes it
  const std::atomic<bool>* flag = nullptr;  // looked at, never changed
  bool flagSet() const { return flag != nullptr && flag->load(); }
};

// Standard input can be handed on only as a real handle that is inheritable:
// a handle list with anything else makes the start fail. Console handles of
// Windows 7 are pseudo-handles (low two bits set) and cannot be listed.
HANDLE inheritableStandardInput() {
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD flags = 0;
  if (input == nullptr || input == INVALID_HANDLE_VALUE || (reinterpret_cast<ULONG_PTR>(input) & 3) == 3)
    return nullptr;
  if (!GetHandleInformation(input, &flags) || (flags & HANDLE_FLAG_INHERIT) == 0) return nullptr;
  return input;
}

// The start-up attribute that names the only handles a child inherits.
class InheritedHandleList {
 public:
  explicit InheritedHandleList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    // Fails by design, answering the size.
    if (!InitializeProcThreadAttributeList(nullptr, 1, 0, &size) && size == 0) {
      error_ = GetLastError();
      return;
    }
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      error_ = GetLastError();
      return;
    }
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                   handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      error_ = GetLastError();
      DeleteProcThreadAttributeList(list);
      return;
    }
    list_ = list;
  }
  ~InheritedHandleList() {
    if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
  }
  InheritedHandleList(const InheritedHandleList&) = delete;
  InheritedHandleList& operator=(const InheritedHandleList&) = delete;

  // None when the system could not build it; error() then says why.
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }
  DWORD error() const { return error_; }

 private:
  std::vector<HANDLE> handles_;  // the attribute points into it
  std::vector<char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  DWORD error_ = ERROR_SUCCESS;
};

// Starts the child so that it inherits only the handles of its start-up
// information; answers why it failed. It is started once, with the list: a
// list that cannot be built, or a start that fails, is the start's failure,
// for a second start without the list would hand the child every inheritable
// handle of this process.
DWORD createChild(const std::string& commandLine, const STARTUPINFOA& si, DWORD flags,
                  PROCESS_INFORMATION& pi) {
  std::vector<HANDLE> inherited{si.hStdOutput};
  if (si.hStdInput != nullptr) inherited.push_back(si.hStdInput);
  InheritedHandleList list(std::move(inherited));
  if (list.get() == nullptr) return list.error();
  STARTUPINFOEXA six{};
  six.StartupInfo = si;
  six.StartupInfo.cb = sizeof six;
  six.lpAttributeList = list.get();
  std::string cmd = commandLine;  // CreateProcess may write into it
  if (CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, TRUE, flags | EXTENDED_STARTUPINFO_PRESENT,
                     nullptr, nullptr, &six.StartupInfo, &pi))
    return ERROR_SUCCESS;
  return GetLastError();
}

StartedChild startChild(const std::string& commandLine, TJclProcessPriority priority,
                        const AbortRequest& abort) {
  StartedChild child;
  std::lock_guard<std::mutex> lock(launchLock());
  // An abort that is already pending (or arrived while this run waited for
  // the lock) would terminate the child at once: start none instead.
  if ((abort.event != nullptr && WaitForSingleObject(abort.event, 0) == WAIT_OBJECT_0) || abort.flagSet()) {
    child.aborted = true;
    return child;
  }
  OutputChannel channel;
  if (!createOutputChannel(channel)) {
    child.error = GetLastError();
    return child;
  }
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
  si.wShowWindow = SW_HIDE;
  // Standard input that cannot be inherited is given as none, so that the
  // child never reads an unrelated handle of its own by that value.
  si.hStdInput = inheritableStandardInput();
  si.hStdOutput = channel.write.get();
  si.hStdError = channel.write.get();
  PROCESS_INFORMATION pi{};
  // No console window, and no share in a console of the host's.
  child.error = createChild(commandLine, si, priorityClass(priority) | CREATE_NO_WINDOW, pi);
  if (child.error != ERROR_SUCCESS) return child;
  UniqueHandle thread(pi.hThread);
  child.process.reset(pi.hProcess);
  child.output = std::move(channel.read);
  return child;  // the write end closes here, inside the lock
}

// Terminates the child unless it has ended, and waits for its end: so an
// exception that leaves the run takes the child with it.
class ChildGuard {
 public:
  explicit ChildGuard(HANDLE process) : process_(process) {}
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;
  ~ChildGuard() {
    if (!ended_) terminate();
  }
  void terminate() {
    TerminateProcess(process_, kAbortExitCode);
    WaitForSingleObject(process_, INFINITE);
    ended_ = true;
  }
  void ended() { ended_ = true; }

 private:
  HANDLE process_;
  bool ended_ = false;
};

// Up to three handles; a wait answers the lowest index that is ready.
class WaitList {
 public:
  int add(HANDLE h) {
    handles_[count_] = h;
    return static_cast<int>(count_++);
  }
  // The index of the handle that ended the wait, or -1 at the time-out.
  int wait(DWORD timeoutMs) const {
    DWORD r = ::WaitForMultipleObjects(count_, handles_, FALSE, timeoutMs);
    if (r == WAIT_FAILED) raiseOSError("Cannot wait for the child process", GetLastError());
    return r < WAIT_OBJECT_0 + count_ ? static_cast<int>(r - WAIT_OBJECT_0) : -1;
  }

 private:
  HANDLE handles_[3];
  DWORD count_ = 0;
};

// Hands on the output while the child runs, until its end or the abort.
// One chunk per pass. Precedence when several are ready: the child's end,
// output, the abort; while chunks wait, the child's end and the abort are
// looked at without waiting before the next one, so that a flood that
// outruns the callback cannot hide the abort.
void watchChild(HANDLE process, OutputPipeline& output, const AbortRequest& abort, const ChunkSink& cut,
                ChildGuard& guard) {
  const DWORD timeout = abort.flag != nullptr ? kAbortFlagPollMs : INFINITE;
  bool more = output.waiting();
  for (;;) {
    WaitList list;
    const int endIndex = list.add(process);
    const int outputIndex = more || output.finished() ? -1 : list.add(output.ready());
    const int abortIndex = abort.event != nullptr ? list.add(abort.event) : -1;
    const int ready = list.wait(more ? 0 : timeout);
    if (ready == endIndex) {
      guard.ended();
      break;
    }
    // Output that answered the wait comes before the abort.
    if (ready >= 0 && ready == outputIndex) output.deliverOne(cut);
    if ((ready >= 0 && ready == abortIndex) || abort.flagSet()) {
      guard.terminate();
      break;
    }
    if (more) output.deliverOne(cut);
    more = output.waiting();
  }
}

ExecuteOutcome run(const std::string& commandLine, const AbortRequest& abort,
                   const TOutputLineCallback& callback, bool rawOutput, TJclProcessPriority priority,
                   const TPendingLineCallback& pendingLine) {
  StartedChild child = startChild(commandLine, priority, abort);
  if (child.aborted) return {kAbortExitCode};
  if (!child.process) return {kExecuteFailed, child.error};

  TLineCutter cutter(pendingLine);
  const ChunkSink cut = [&](const char* data, std::size_t size) {
    if (rawOutput) return callback(std::string_view(data, size));
    cutter.Feed(data, size, callback);
  };

  ChildGuard guard(child.process.get());
  bool channelClosed = false;
  {
    OutputPipeline output(child.output.get());
    watchChild(child.process.get(), output, abort, cut, guard);
    output.finish(cut);
    channelClosed = output.channelClosed();
  }
  // The channel may stay open after the child's end, held by a grandchild or
  // by any other process that inherited it: take what is waiting now and
  // finish, without waiting for the channel's end.
  if (!channelClosed) drainChannel(child.output.get(), cut);
  if (!rawOutput) cutter.Finish(callback);
  DWORD exitCode = 0;
  if (!GetExitCodeProcess(child.process.get(), &exitCode)) return {kExecuteFailed, GetLastError()};
  return {exitCode};
}

// The thread's last error set once, as the last step.
uint32_t withLastError(const ExecuteOutcome& outcome) {
  if (outcome.exitCode == kExecuteFailed) SetLastError(outcome.error);
  return outcome.exitCode;
}

}  // namespace

StartedChild startHiddenChild(const std::string& commandLine, TJclProcessPriority priority) {
  return startChild(commandLine, priority, AbortRequest{});
}

ExecuteOutcome executeChild(const std::string& commandLine, const TJclEvent* abortEvent,
                            const std::atomic<bool>* abortFlag, const TOutputLineCallback& outputLineCallback,
                            bool rawOutput, TJclProcessPriority processPriority,
                            const TPendingLineCallback& pendingLine) {
  const AbortRequest abort{abortEvent != nullptr ? abortEvent->handle() : nullptr, abortFlag};
  return run(commandLine, abort, outputLineCallback, rawOutput, processPriority, pendingLine);
}

uint32_t Execute(const std::string& commandLine, const TJclEvent& abortEvent,
                 const TOutputLineCallback& outputLineCallback, bool rawOutput,
                 TJclProcessPriority processPriority, const TPendingLineCallback& pendingLine) {
  return withLastError(executeChild(commandLine, &abortEvent, nullptr, outputLineCallback, rawOutput,
                                    processPriority, pendingLine));
}

uint32_t Execute(const std::string& commandLine, const TOutputLineCallback& outputLineCallback,
                 bool rawOutput, const std::atomic<bool>* abortFlag, TJclProcessPriority processPriority,
                 const TPendingLineCallback& pendingLine) {
  return withLastError(executeChild(commandLine, nullptr, abortFlag, outputLineCallback, rawOutput,
                                    processPriority, pendingLine));
}

}  // namespace platform
