#include "platform/execute.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/handle.h"
#include "platform/oserror.h"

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
// on another thread does not inherit it.
std::mutex& launchLock() {
  static std::mutex lock;
  return lock;
}

struct Channel {
  UniqueHandle read;   // overlapped, not inheritable
  UniqueHandle write;  // inheritable, the child's standard output and error
};

// A named pipe rather than an anonymous one: its read end can be read
// overlapped, so one wait covers the child's end, output and the abort.
bool createChannel(Channel& ch) {
  static std::atomic<unsigned> serial{0};
  std::string name = "\\\\.\\pipe\\iplimox-output-" + std::to_string(GetCurrentProcessId()) + "-" +
                     std::to_string(serial++) + "-" + std::to_string(GetTickCount());
  ch.read.reset(CreateNamedPipeA(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                 PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                 0, kChannelBufferSize, 0, nullptr));
  if (!ch.read) return false;
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  ch.write.reset(
      CreateFileA(name.c_str(), GENERIC_WRITE, 0, &inheritable, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  return static_cast<bool>(ch.write);
}

struct StartedChild {
  UniqueHandle process;
  UniqueHandle output;
  DWORD error = ERROR_SUCCESS;  // why the start failed
};

StartedChild startChild(const std::string& commandLine, TJclProcessPriority priority) {
  StartedChild child;
  std::lock_guard<std::mutex> lock(launchLock());
  Channel ch;
  if (!createChannel(ch)) {
    child.error = GetLastError();
    return child;
  }
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
  si.wShowWindow = SW_HIDE;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = ch.write.get();
  si.hStdError = ch.write.get();
  PROCESS_INFORMATION pi{};
  std::string cmd = commandLine;  // CreateProcess may write into it
  if (!CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, TRUE, priorityClass(priority), nullptr, nullptr,
                      &si, &pi)) {
    child.error = GetLastError();
    return child;
  }
  UniqueHandle thread(pi.hThread);
  child.process.reset(pi.hProcess);
  child.output = std::move(ch.read);
  return child;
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

using ChunkSink = std::function<void(const char* data, std::size_t size)>;

// Overlapped reads of the channel, one at a time.
class ChannelReader {
 public:
  explicit ChannelReader(UniqueHandle pipe)
      : pipe_(std::move(pipe)), event_(CreateEventA(nullptr, TRUE, FALSE, nullptr)), buffer_(kChannelReadSize) {
    if (!event_) raiseOSError("Cannot create an event", GetLastError());
  }
  ChannelReader(const ChannelReader&) = delete;
  ChannelReader& operator=(const ChannelReader&) = delete;
  // The buffer and the OVERLAPPED must outlive a pending read.
  ~ChannelReader() { cancel(nullptr); }

  bool closed() const { return closed_; }
  // Signalled when the pending read has completed.
  HANDLE ready() const { return event_.get(); }

  // Starts a read unless one is pending or the channel is closed.
  void start() {
    if (pending_ || closed_) return;
    ov_ = OVERLAPPED{};
    ov_.hEvent = event_.get();
    if (ReadFile(pipe_.get(), buffer_.data(), kChannelReadSize, nullptr, &ov_)) {
      SetEvent(event_.get());  // completed at once; the wait must see it too
    } else {
      DWORD err = GetLastError();
      if (err == ERROR_BROKEN_PIPE) {
        closed_ = true;
        return;
      }
      if (err != ERROR_IO_PENDING) raiseOSError("Cannot read the output of the child process", err);
    }
    pending_ = true;
  }

  // Hands on the bytes of the completed read.
  void collect(const ChunkSink& sink) { finishRead(FALSE, sink); }

  // Reads what the channel holds now, without waiting for more: a pending
  // read is cancelled, then no more than the bytes then waiting are read.
  void drain(const ChunkSink& sink) {
    cancel(&sink);
    if (closed_) return;
    DWORD waiting = 0;
    bool bounded = PeekNamedPipe(pipe_.get(), nullptr, 0, nullptr, &waiting, nullptr) != 0;
    if (!bounded && GetLastError() != ERROR_BROKEN_PIPE) return;
    // Unbounded only when no writer is left: then the reads end.
    while (!closed_ && (!bounded || waiting > 0)) {
      start();
      if (!pending_) break;
      if (!bounded && WaitForSingleObject(event_.get(), 0) != WAIT_OBJECT_0) {
        cancel(&sink);
        break;
      }
      DWORD got = finishRead(TRUE, sink);
      if (got == 0) break;
      waiting -= std::min(waiting, got);
    }
  }

 private:
  DWORD finishRead(BOOL wait, const ChunkSink& sink) {
    DWORD got = 0;
    BOOL ok = GetOverlappedResult(pipe_.get(), &ov_, &got, wait);
    pending_ = false;
    ResetEvent(event_.get());
    if (!ok) {
      DWORD err = GetLastError();
      if (err == ERROR_BROKEN_PIPE) {
        closed_ = true;
        return 0;
      }
      if (err == ERROR_OPERATION_ABORTED) return 0;
      raiseOSError("Cannot read the output of the child process", err);
    }
    if (got > 0) sink(buffer_.data(), got);
    return got;
  }

  // Cancels a pending read; bytes that it had already taken go to sink.
  void cancel(const ChunkSink* sink) {
    if (!pending_) return;
    CancelIoEx(pipe_.get(), &ov_);
    DWORD got = 0;
    BOOL ok = GetOverlappedResult(pipe_.get(), &ov_, &got, TRUE);
    pending_ = false;
    ResetEvent(event_.get());
    if (!ok && GetLastError() == ERROR_BROKEN_PIPE) closed_ = true;
    if (ok && got > 0 && sink != nullptr) (*sink)(buffer_.data(), got);
  }

  UniqueHandle pipe_;
  UniqueHandle event_;
  std::vector<char> buffer_;
  OVERLAPPED ov_{};
  bool pending_ = false;
  bool closed_ = false;
};

struct AbortRequest {
  HANDLE event = nullptr;                  // auto-reset: the wait consumes it
  const std::atomic<bool>* flag = nullptr;  // looked at, never changed
  bool flagSet() const { return flag != nullptr && flag->load(); }
};

uint32_t run(const std::string& commandLine, const AbortRequest& abort, const TOutputLineCallback& callback,
             bool rawOutput, TJclProcessPriority priority) {
  StartedChild child = startChild(commandLine, priority);
  if (!child.process) {
    SetLastError(child.error);
    return kExecuteFailed;
  }

  TLineCutter cutter;
  ChunkSink sink = [&](const char* data, std::size_t size) {
    if (rawOutput)
      callback(std::string(data, size));
    else
      cutter.Feed(data, size, callback);
  };

  ChildGuard guard(child.process.get());
  ChannelReader reader(std::move(child.output));
  const DWORD timeout = abort.flag != nullptr ? kAbortFlagPollMs : INFINITE;
  for (;;) {
    reader.start();
    // Lower index wins when several are ready: end, output, abort.
    HANDLE waits[3];
    DWORD count = 0;
    waits[count++] = child.process.get();
    const int outputIndex = reader.closed() ? -1 : static_cast<int>(count);
    if (outputIndex >= 0) waits[count++] = reader.ready();
    const int abortIndex = abort.event != nullptr ? static_cast<int>(count) : -1;
    if (abortIndex >= 0) waits[count++] = abort.event;

    DWORD r = ::WaitForMultipleObjects(count, waits, FALSE, timeout);
    if (r == WAIT_FAILED) raiseOSError("Cannot wait for the child process", GetLastError());
    const int ready = r < WAIT_OBJECT_0 + count ? static_cast<int>(r - WAIT_OBJECT_0) : -1;
    if (ready == 0) {
      guard.ended();
      break;
    }
    if (ready >= 0 && ready == outputIndex) reader.collect(sink);
    if ((ready >= 0 && ready == abortIndex) || abort.flagSet()) {
      guard.terminate();
      break;
    }
  }

  reader.drain(sink);
  if (!rawOutput) cutter.Finish(callback);
  DWORD exitCode = 0;
  if (!GetExitCodeProcess(child.process.get(), &exitCode)) return kExecuteFailed;
  return exitCode;
}

}  // namespace

uint32_t Execute(const std::string& CommandLine, const TJclEvent& AbortEvent,
                 const TOutputLineCallback& OutputLineCallback, bool RawOutput,
                 TJclProcessPriority ProcessPriority) {
  return run(CommandLine, AbortRequest{AbortEvent.handle(), nullptr}, OutputLineCallback, RawOutput,
             ProcessPriority);
}

uint32_t Execute(const std::string& CommandLine, const TOutputLineCallback& OutputLineCallback, bool RawOutput,
                 const std::atomic<bool>* AbortPtr, TJclProcessPriority ProcessPriority) {
  return run(CommandLine, AbortRequest{nullptr, AbortPtr}, OutputLineCallback, RawOutput, ProcessPriority);
}

}  // namespace platform
