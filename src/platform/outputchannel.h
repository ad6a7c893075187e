#pragma once
// The channel that carries a child's standard output and standard error to
// this process, and the reading of it.
#include <windows.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/conveyor.h"
#include "platform/handle.h"

namespace platform {

// The channel: what it holds before the child's writes wait for the reader,
// and the size of each read.
constexpr DWORD kChannelBufferSize = 1024 * 1024;
constexpr DWORD kChannelReadSize = 256 * 1024;

struct OutputChannel {
  UniqueHandle read;   // overlapped, not inheritable
  UniqueHandle write;  // inheritable: the child's standard output and error
};

// A named pipe rather than an anonymous one, so that its read end can be read
// overlapped and a read can be cancelled. False with the last error set.
bool createOutputChannel(OutputChannel& channel);

using ChunkSink = std::function<void(const char* data, std::size_t size)>;

// Reads what the channel holds now, without waiting for more: no more than
// the bytes then waiting, or, when no writer is left, to its end.
void drainChannel(HANDLE pipe, const ChunkSink& sink);

// Reads the channel on a thread of its own while the child runs, so that the
// next read is under way while the calling thread handles the last one. A few
// slots bound how far it runs ahead.
class OutputPipeline {
 public:
  explicit OutputPipeline(HANDLE pipe);
  // Abandons what is under way: nothing more is read or delivered.
  ~OutputPipeline();
  OutputPipeline(const OutputPipeline&) = delete;
  OutputPipeline& operator=(const OutputPipeline&) = delete;

  // Signalled (auto-reset) when a chunk came after waiting() had said no, or
  // the pipeline has ended: ask waiting() before every wait on it.
  HANDLE ready() const { return chunks_.filled(); }
  // A chunk waits to be delivered.
  bool waiting() { return chunks_.waiting(); }
  // Ended and delivered, with nothing left to raise: ready() will not be
  // signalled again and is no longer worth a wait. A failure keeps it
  // unfinished until deliverOne has raised it.
  bool finished() { return chunks_.finished() && !chunks_.failure(); }

  // Hands the oldest waiting chunk, if any, to sink: one per call, so that
  // the caller can look at other things between chunks. Once the pipeline
  // has ended and all is delivered, raises what stopped it.
  void deliverOne(const ChunkSink& sink);

  // Stops reading; what was read until then is still delivered.
  void finish(const ChunkSink& sink);

  // Reading found no writer left on the channel.
  bool channelClosed() const { return closed_; }

 private:
  // Allocated with the pipeline, on the calling thread: the reader thread
  // allocates nothing.
  struct Chunk {
    std::vector<char> bytes = std::vector<char>(kChannelReadSize);
    DWORD size = 0;
  };
  // Slots: how far reading runs ahead.
  static constexpr std::size_t kSlots = 4;
  using ChunkConveyor = Conveyor<Chunk, kSlots>;

  void readLoop();
  void join();

  HANDLE pipe_;
  UniqueHandle stop_;     // manual reset: stop reading
  UniqueHandle abandon_;  // manual reset: stop everything
  UniqueHandle readDone_;
  ChunkConveyor chunks_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> closed_{false};
  std::thread reader_;
};

}  // namespace platform
