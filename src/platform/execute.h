#pragma once
// Runs a command line as a hidden child process and hands its merged standard
// output and standard error, line by line, to a callback on the calling
// thread.
//
// The child inherits no handle of this process but its output channel and
// standard input (when that is inheritable): it is started once, with a list
// of just those handles, and where the list cannot be built or the start
// fails, no child runs and the answer is kExecuteFailed. It runs with this
// process's environment and current folder, without a console window, and
// writes both output streams into one channel. The channel is read on a
// helper thread; the lines are cut and handed to the callback on the calling
// thread, one read chunk at a time. While the child runs, the wait takes, in
// this order of precedence: the child's end, output, the abort request; and
// between two chunks the child's end and the abort are looked at, so that an
// abort is seen within a chunk however fast the child writes. An abort (an
// abort event or an abort flag) terminates the child with kAbortExitCode; one
// already signalled when the child is to be started starts no child, and the
// answer is kAbortExitCode all the same.
// After the child's end the channel is read for what it holds at that moment,
// and no longer: a grandchild, or any process that inherited the channel, may
// keep it open for as long as it lives.
#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/event.h"
#include "platform/handle.h"
#include "platform/linecutter.h"

namespace platform {

enum class TJclProcessPriority { ppIdle, ppNormal, ppHigh, ppRealTime };

// The exit code of a child ended by an abort or by a failure while it ran.
constexpr uint32_t kAbortExitCode = ERROR_CANCELLED;  // 1223
// The answer when the child cannot be started (the last error then tells
// why) or its exit code cannot be read.
constexpr uint32_t kExecuteFailed = 0xFFFFFFFF;

// rawOutput hands on every chunk as it arrives instead of cutting lines.
// pendingLine (see TLineCutter) is asked on the calling thread; it may throw,
// as the line callback may.
// An exception from a callback, or a failure while the child runs,
// terminates the child (kAbortExitCode), waits for its end and passes on.
// kExecuteFailed leaves the reason in the thread's last error.
uint32_t Execute(const std::string& commandLine, const TJclEvent& abortEvent,
                 const TOutputLineCallback& outputLineCallback, bool rawOutput = false,
                 TJclProcessPriority processPriority = TJclProcessPriority::ppNormal,
                 const TPendingLineCallback& pendingLine = nullptr);

// abortFlag, when given, is looked at whenever output arrives and at least
// every kAbortFlagPollMs.
uint32_t Execute(const std::string& commandLine, const TOutputLineCallback& outputLineCallback,
                 bool rawOutput = false, const std::atomic<bool>* abortFlag = nullptr,
                 TJclProcessPriority processPriority = TJclProcessPriority::ppNormal,
                 const TPendingLineCallback& pendingLine = nullptr);

// What a run came to, for callers of our own: the reason of a kExecuteFailed
// travels as a value, which no call into the system on the way can change.
struct ExecuteOutcome {
  uint32_t exitCode = kExecuteFailed;
  DWORD error = ERROR_SUCCESS;  // why exitCode is kExecuteFailed
};

// Execute with either abort (or none), answering the outcome; the thread's
// last error is left as the run left it.
ExecuteOutcome executeChild(const std::string& commandLine, const TJclEvent* abortEvent,
                            const std::atomic<bool>* abortFlag, const TOutputLineCallback& outputLineCallback,
                            bool rawOutput = false,
                            TJclProcessPriority processPriority = TJclProcessPriority::ppNormal,
                            const TPendingLineCallback& pendingLine = nullptr);

constexpr DWORD kAbortFlagPollMs = 50;

// A child started as Execute starts it, with the read end of its output
// channel (overlapped); no process when the start failed or an abort came
// first.
struct StartedChild {
  UniqueHandle process;
  UniqueHandle output;
  DWORD error = ERROR_SUCCESS;  // why the start failed
  bool aborted = false;         // the abort came first: nothing was started
};

// Starts the child exactly as Execute does and leaves the reading to the
// caller: a reference for measuring what Execute adds to the reading.
StartedChild startHiddenChild(const std::string& commandLine,
                              TJclProcessPriority priority = TJclProcessPriority::ppNormal);

}  // namespace platform
