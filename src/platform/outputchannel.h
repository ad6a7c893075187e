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
#include "platform/linecutter.h"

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

// Reads the channel and cuts what it reads into texts, on two threads of its
// own, while the child runs: reading, cutting and the allocation of the texts
// overlap with the callback on the calling thread. A few slots per stage
// bound how far it runs ahead.
class OutputPipeline {
 public:
  // Turns read bytes into texts for the callback.
  using Cutter = std::function<void(const char* data, std::size_t size, std::vector<std::string>& out)>;

  OutputPipeline(HANDLE pipe, Cutter cut);
  // Abandons what is under way: nothing more is read, cut or delivered.
  ~OutputPipeline();
  OutputPipeline(const OutputPipeline&) = delete;
  OutputPipeline& operator=(const OutputPipeline&) = delete;

  // Signalled (auto-reset) when texts are waiting or the pipeline has ended.
  HANDLE ready() const { return texts_.filled(); }
  // Ended and delivered: ready() will not be signalled again.
  bool finished() { return texts_.finished(); }

  // Hands every waiting text to callback, in order; once the pipeline has
  // ended, raises what stopped it.
  void deliver(const TOutputLineCallback& callback);

  // Stops reading; what was read until then is still cut and delivered.
  void finish(const TOutputLineCallback& callback);

  // Reading found no writer left on the channel.
  bool channelClosed() const { return closed_; }

 private:
  struct Chunk {
    std::vector<char> bytes;
    DWORD size = 0;
  };
  using Texts = std::vector<std::string>;
  // Slots of each stage: how far reading and cutting run ahead.
  static constexpr std::size_t kSlots = 4;
  using ChunkConveyor = Conveyor<Chunk, kSlots>;
  using TextConveyor = Conveyor<Texts, kSlots>;

  void readLoop();
  void cutLoop();
  void join();

  HANDLE pipe_;
  Cutter cut_;
  UniqueHandle stop_;     // manual reset: stop reading
  UniqueHandle abandon_;  // manual reset: stop everything
  UniqueHandle readDone_;
  ChunkConveyor chunks_;
  TextConveyor texts_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> closed_{false};
  std::thread reader_, cutter_;
};

}  // namespace platform
