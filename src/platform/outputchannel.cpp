#include "platform/outputchannel.h"

#include <ntsecapi.h>

#include <algorithm>

#include "platform/event.h"
#include "platform/oserror.h"

namespace platform {

namespace {

struct ReadResult {
  DWORD got = 0;
  DWORD error = ERROR_SUCCESS;
};

// One overlapped read that has completed, or been cancelled, when it returns:
// it waits up to waitMs, or until stop is signalled, and then cancels. Bytes
// that a cancelled read had already taken still count.
ReadResult readOnce(HANDLE pipe, HANDLE event, char* buffer, DWORD size, DWORD waitMs,
                    HANDLE stop = nullptr) {
  OVERLAPPED ov{};
  ov.hEvent = event;  // ReadFile resets it
  ReadResult r;
  if (ReadFile(pipe, buffer, size, nullptr, &ov)) {
    GetOverlappedResult(pipe, &ov, &r.got, FALSE);
    return r;
  }
  r.error = GetLastError();
  if (r.error != ERROR_IO_PENDING) return r;
  HANDLE waits[2] = {event, stop};
  if (::WaitForMultipleObjects(stop != nullptr ? 2 : 1, waits, FALSE, waitMs) != WAIT_OBJECT_0)
    CancelIoEx(pipe, &ov);
  r.error = GetOverlappedResult(pipe, &ov, &r.got, TRUE) ? ERROR_SUCCESS : GetLastError();
  return r;
}

// The ends of reading, as opposed to its failures.
bool endsReading(DWORD error) { return error == ERROR_BROKEN_PIPE || error == ERROR_OPERATION_ABORTED; }

[[noreturn]] void raiseReadError(DWORD error) {
  raiseOSError("Cannot read the output of the child process", error);
}

// The pipe's name: unique in this process, and with a random part so that no
// other program can guess it and create the pipe first, which would make the
// start fail. Without random bytes it is at least unique.
std::string newChannelName() {
  static std::atomic<unsigned> serial{0};
  std::string name = "\\\\.\\pipe\\iplimox-output-" + std::to_string(GetCurrentProcessId()) + "-" +
                     std::to_string(serial++) + "-" + std::to_string(GetTickCount());
  unsigned char random[8];
  if (RtlGenRandom(random, sizeof random)) {
    static constexpr char kHex[] = "0123456789abcdef";
    name += '-';
    for (unsigned char b : random) {
      name += kHex[b >> 4];
      name += kHex[b & 15];
    }
  }
  return name;
}

}  // namespace

bool createOutputChannel(OutputChannel& channel) {
  const std::string name = newChannelName();
  channel.read.reset(CreateNamedPipeA(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, kChannelBufferSize,
      0, nullptr));
  if (!channel.read) return false;
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  channel.write.reset(CreateFileA(name.c_str(), GENERIC_WRITE, 0, &inheritable, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  return static_cast<bool>(channel.write);
}

void drainChannel(HANDLE pipe, const ChunkSink& sink) {
  DWORD waiting = 0;
  const bool bounded = PeekNamedPipe(pipe, nullptr, 0, nullptr, &waiting, nullptr) != 0;
  if (!bounded && GetLastError() != ERROR_BROKEN_PIPE) return;
  if (bounded && waiting == 0) return;
  UniqueHandle event = createEvent(EventReset::Manual);
  std::vector<char> buffer(kChannelReadSize);
  while (!bounded || waiting > 0) {
    // The bytes that Peek saw are there, so a bounded read completes; with no
    // writer left, a read that would wait is cancelled at once.
    ReadResult r = readOnce(pipe, event.get(), buffer.data(), kChannelReadSize, bounded ? INFINITE : 0);
    if (r.got > 0) sink(buffer.data(), r.got);
    if (r.error != ERROR_SUCCESS) {
      if (endsReading(r.error)) return;
      raiseReadError(r.error);
    }
    if (r.got == 0) return;
    waiting -= std::min(waiting, r.got);
  }
}

OutputPipeline::OutputPipeline(HANDLE pipe)
    : pipe_(pipe),
      stop_(createEvent(EventReset::Manual)),
      abandon_(createEvent(EventReset::Manual)),
      readDone_(createEvent(EventReset::Manual)),
      chunks_(abandon_.get()) {
  reader_ = std::thread([this] { readLoop(); });
}

OutputPipeline::~OutputPipeline() { join(); }

void OutputPipeline::join() {
  stopping_ = true;
  SetEvent(stop_.get());
  SetEvent(abandon_.get());
  if (reader_.joinable()) reader_.join();
}

void OutputPipeline::readLoop() {
  std::exception_ptr failure;
  try {
    for (;;) {
      Chunk* c = chunks_.takeFree();
      if (c == nullptr) break;
      ReadResult r =
          readOnce(pipe_, readDone_.get(), c->bytes.data(), kChannelReadSize, INFINITE, stop_.get());
      c->size = r.got;
      if (r.got > 0)
        chunks_.put(c);
      else
        chunks_.unused(c);
      if (r.error == ERROR_BROKEN_PIPE) closed_ = true;
      if (endsReading(r.error) || stopping_) break;
      if (r.error != ERROR_SUCCESS) raiseReadError(r.error);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  chunks_.close(failure);
}

void OutputPipeline::deliverOne(const ChunkSink& sink) {
  if (Chunk* c = chunks_.tryTake()) {
    struct GiveBack {
      ChunkConveyor& conveyor;
      Chunk* chunk;
      ~GiveBack() { conveyor.giveBack(chunk); }
    } giveBack{chunks_, c};
    sink(c->bytes.data(), c->size);
  }
  if (chunks_.finished()) {
    if (std::exception_ptr failure = chunks_.failure()) std::rethrow_exception(failure);
  }
}

void OutputPipeline::finish(const ChunkSink& sink) {
  stopping_ = true;
  SetEvent(stop_.get());
  for (;;) {
    deliverOne(sink);
    if (chunks_.finished()) return;
    // None waits now: the next put or the close signals.
    if (!chunks_.waiting()) WaitForSingleObject(chunks_.filled(), INFINITE);
  }
}

}  // namespace platform
