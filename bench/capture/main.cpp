// Figures of the child process runner:
// - capture of a child's 100 MB in 1,000,000 lines (line cutting and
//   collection) against a plain ReadFile loop over the same child's output,
//   the child started as the runner starts it (like for like), and against
//   the earlier loop whose child is started without CREATE_NO_WINDOW;
// - the classification's cost per line;
// - peak memory of a whole run over the 100 MB output, measured in a process
//   of its own ("bench_capture peak").
#include <windows.h>
// after windows.h
#include <psapi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "platform/execute.h"
#include "platform/handle.h"
#include "platform/outputchannel.h"
#include "platform/stringlist.h"
#include "runner/smplexec.h"

namespace {

using Clock = std::chrono::steady_clock;

// The count goes into the agent's script in main and is also the expected line total there; with
// 100 bytes a line the output is 100,000,000 bytes.
constexpr unsigned kLines = 1000000;
const std::string kLine(99, 'x');  // with its LF: 100 bytes
// Decimal megabytes, so the output counts as exactly 100; the classification lines below use 1024
// * 1024 bytes instead.
constexpr double kMB = 1e6;

std::string folder() {
  char path[MAX_PATH];
  DWORD len = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string s(path, len);
  // Keeps the trailing backslash, so callers append a bare file name. With no backslash in the
  // path, npos + 1 wraps to 0 and the result is empty.
  return s.substr(0, s.find_last_of('\\') + 1);
}

// Quoted, so a blank in the folder's path does not split the command line.
std::string stubCommand() { return "\"" + folder() + "plimoX.exe\""; }

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The reference: the same child started by the runner's own start code
// (hidden, without a console, the handle list, the runner's channel), its
// output read by ReadFile into one buffer and counted, nothing else.
double likeForLikeReadLoop(std::size_t& bytes) {
  auto start = Clock::now();
  platform::StartedChild child = platform::startHiddenChild(stubCommand());
  if (!child.process) return -1;
  platform::UniqueHandle event(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  std::vector<char> buffer(platform::kChannelReadSize);
  bytes = 0;
  for (;;) {
    OVERLAPPED ov{};
    ov.hEvent = event.get();
    DWORD got = 0;
    if (!ReadFile(child.output.get(), buffer.data(), platform::kChannelReadSize, nullptr, &ov) &&
        GetLastError() != ERROR_IO_PENDING)
      break;
    if (!GetOverlappedResult(child.output.get(), &ov, &got, TRUE) || got == 0) break;
    bytes += got;
  }
  WaitForSingleObject(child.process.get(), INFINITE);
  return seconds(Clock::now() - start);
}

// The earlier reference, kept so that the change of reference stays visible:
// the child started without CREATE_NO_WINDOW (no console host under Wine) and
// without a handle list, read through an anonymous pipe.
double plainReadLoop(std::size_t& bytes) {
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  // The clock starts before the pipe and the process are made, because capture's time includes
  // starting the child too.
  auto start = Clock::now();
  if (!CreatePipe(&r, &w, &inheritable, platform::kChannelBufferSize)) return -1;
  platform::UniqueHandle read(r), write(w);
  // Both ends were created inheritable; the child needs just the write end, so the read end is
  // taken out of inheritance.
  SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
  si.wShowWindow = SW_HIDE;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = si.hStdError = w;
  PROCESS_INFORMATION pi{};
  std::string cmd = stubCommand();
  if (!CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, TRUE, NORMAL_PRIORITY_CLASS, nullptr, nullptr,
                      &si, &pi))
    return -1;
  platform::UniqueHandle process(pi.hProcess), thread(pi.hThread);
  // Our copy of the write end has to go before the loop: while it stays open the pipe never
  // reports its end, and the last ReadFile would block forever.
  write.reset();
  std::vector<char> buffer(platform::kChannelReadSize);
  DWORD got = 0;
  bytes = 0;
  // When the child has closed its end and the pipe is drained, ReadFile fails, which is the normal
  // way out of this loop.
  while (ReadFile(r, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) && got > 0)
    bytes += got;
  WaitForSingleObject(pi.hProcess, INFINITE);
  return seconds(Clock::now() - start);
}

// What the runner does while the child runs: Execute cutting lines, every
// line moved into a string list.
double capture(std::size_t& lines) {
  platform::TJclStringList collected;
  platform::TJclEvent abort;
  auto start = Clock::now();
  platform::Execute(stubCommand(), abort, [&](std::string_view line) { collected.Add(line); });
  double s = seconds(Clock::now() - start);
  // Counted after the clock has stopped; main compares it with kLines to detect lost or split
  // lines.
  lines = collected.Count();
  return s;
}

// The same cutting and collection with no child and no channel: the bytes
// come from memory in chunks of the channel's read size.
double cutFromMemory() {
  std::string chunk;
  while (chunk.size() + kLine.size() + 1 <= platform::kChannelReadSize) chunk += kLine + "\n";
  // The chunk holds whole lines only, so no line straddles two Feed calls.
  const std::size_t linesPerChunk = chunk.size() / (kLine.size() + 1);
  platform::TJclStringList collected;
  platform::TLineCutter cutter;
  auto start = Clock::now();
  for (std::size_t done = 0; done < kLines; done += linesPerChunk)
    cutter.Feed(chunk.data(), chunk.size(), [&](std::string_view line) { collected.Add(line); });
  // The last chunk may overshoot kLines, so the time is scaled back to it. Were the read size
  // 65536, a chunk would hold 655 lines and 1527 chunks would collect 1,000,185, so the time is
  // multiplied by 1,000,000 / 1,000,185.
  return seconds(Clock::now() - start) * kLines / collected.Count();
}

// One line of about 1 MB made of unit repeated.
std::string megabyteOf(const std::string& unit) {
  // Only whole units are added, so the line never exceeds 1,048,576 bytes; "[x" fits 524,288
  // times.
  std::string line;
  while (line.size() + unit.size() <= 1024 * 1024) line += unit;
  return line;
}

// The fixed seed repeats the same line on every run. A character listed several times is drawn
// more often: "[[[]]] a" gives brackets in 6 of 8 draws. The alphabet must not be empty, since
// size() - 1 would wrap.
std::string randomMegabyte(const std::string& alphabet, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string line(1024 * 1024, ' ');
  for (char& c : line) c = alphabet[pick(rng)];
  return line;
}

// Seconds to classify one line.
double classificationSeconds(const std::string& line) {
  platform::TJclStringList lines;
  lines.Add(line);
  auto start = Clock::now();
  runner::classifyOutput(lines);
  return seconds(Clock::now() - start);
}

// Averages over count equal lines, as a single short one is too brief to time; filling the list
// stays outside the clock. 200,000 lines in 0.5 s give 2.5 us each. count must not be 0.
double classificationMicroseconds(const std::string& line, unsigned count) {
  platform::TJclStringList lines;
  for (unsigned i = 0; i < count; ++i) lines.Add(line);
  auto start = Clock::now();
  runner::classifyOutput(lines);
  return seconds(Clock::now() - start) * 1e6 / count;
}

// The peak working set is a high-water mark of the whole process that never falls, so this has to
// run in a process that has done nothing big before.
void printPeakOfOneRun() {
  PROCESS_MEMORY_COUNTERS before{}, after{};
  GetProcessMemoryInfo(GetCurrentProcess(), &before, sizeof before);
  platform::TJclEvent abort;
  auto start = Clock::now();
  auto result = runner::TSmplFileExec::doExec(folder() + "plimoX.exe", "", nullptr, &abort);
  double s = seconds(Clock::now() - start);
  GetProcessMemoryInfo(GetCurrentProcess(), &after, sizeof after);
  const double output = static_cast<double>(kLines) * (kLine.size() + 1);
  std::printf("whole run (doExec, classification included): %.2f s, %zu lines\n", s,
              result->takeOutputLines().Count());
  std::printf("peak working set: %.1f MB (%.1f MB before the run) = %.2f x output\n",
              after.PeakWorkingSetSize / kMB, before.WorkingSetSize / kMB, after.PeakWorkingSetSize / output);
}

}  // namespace

int main(int argc, char** argv) {
  SetEnvironmentVariableA("AGENTSTUB_SCRIPT",
                          ("repeat:" + std::to_string(kLines) + ":" + kLine + "\\n").c_str());
  if (argc > 1 && std::string(argv[1]) == "peak") {
    printPeakOfOneRun();
    return 0;
  }

  const double output = static_cast<double>(kLines) * (kLine.size() + 1);
  std::printf("child output: %.0f bytes in %u lines\n", output, kLines);
  std::vector<double> likeForLike, plain, captured;
  for (int round = 0; round < 5; ++round) {
    std::size_t likeBytes = 0, bytes = 0, lines = 0;
    likeForLike.push_back(likeForLikeReadLoop(likeBytes));
    plain.push_back(plainReadLoop(bytes));
    captured.push_back(capture(lines));
    if (likeBytes != output || bytes != output || lines != kLines)
      std::printf("round %d: unexpected size: %zu and %zu bytes read, %zu lines captured\n", round, likeBytes,
                  bytes, lines);
    std::printf("round %d: like-for-like read loop %.3f s, earlier read loop %.3f s, capture %.3f s\n", round,
                likeForLike.back(), plain.back(), captured.back());
  }
  const double likeMedian = median(likeForLike), plainMedian = median(plain),
               captureMedian = median(captured);
  std::printf("like-for-like ReadFile loop: median %.3f s = %.1f MB/s\n", likeMedian,
              output / kMB / likeMedian);
  std::printf("earlier ReadFile loop (no CREATE_NO_WINDOW): median %.3f s = %.1f MB/s\n", plainMedian,
              output / kMB / plainMedian);
  std::printf("capture (line cutting and collection): median %.3f s = %.1f MB/s\n", captureMedian,
              output / kMB / captureMedian);
  std::printf("capture ratio (capture throughput / like-for-like throughput): %.2f\n",
              likeMedian / captureMedian);
  std::printf("capture ratio (capture throughput / earlier loop throughput): %.2f\n",
              plainMedian / captureMedian);
  std::printf("cutting and collection alone, from memory, one thread: %.3f s\n", cutFromMemory());

  std::printf("classification, per line (pattern compiled for every line):\n");
  std::printf(
      "  bracketed line: %.2f us\n",
      classificationMicroseconds("[2024-05-01 12:00:00] [TXT] uploaded 12 files to the server", 200000));
  std::printf("  bracketed error line: %.2f us\n",
              classificationMicroseconds("[2024-05-01 12:00:00] [ERR] upload failed: timeout", 200000));
  std::printf("  plain 99-byte line: %.2f us\n", classificationMicroseconds(kLine, 200000));

  std::printf("classification of one 1 MB line of brackets, blanks and letters:\n");
  const struct {
    const char* name;
    std::string line;
  } megabyteLines[] = {
      {"\"[x\" repeated", megabyteOf("[x")},
      {"\"[\" only", megabyteOf("[")},
      {"\"] [\" repeated", megabyteOf("] [")},
      {"\"[a] [b] \" repeated", megabyteOf("[a] [b] ")},
      {"\"[\" then \"] [\" repeated, then \"x\"", "[" + megabyteOf("] [") + "x"},
      {"\"[\" then blanks, then \"] [\" and \"] \"", "[" + megabyteOf(" ") + "] [] "},
      {"random \"[\", \"]\", blank, \"a\"", randomMegabyte("[] a", 1)},
      {"random, mostly letters", randomMegabyte("[] abcdefghijklmnopqrstuvwxyz", 2)},
      {"random, mostly brackets", randomMegabyte("[[[]]] a", 3)},
      // Lines that match, with the most backtracking steps per byte.
      {"\"[] [TXT] \" then letters", "[] [TXT] " + megabyteOf("a")},
      {"\"[] [] [\" then letters", "[] [] [" + megabyteOf("a")},
      {"\"[x] [ERR] \" then \"] [\" repeated", "[x] [ERR] " + megabyteOf("] [")},
  };
  double worst = 0;
  for (const auto& l : megabyteLines) {
    const double s = classificationSeconds(l.line);
    worst = std::max(worst, s);
    std::printf("  %s: %.4f s\n", l.name, s);
  }
  std::printf("  worst 1 MB line: %.4f s\n", worst);

  // Peak memory in a fresh process, so nothing above counts.
  std::printf("peak memory of one run over the 100 MB output:\n");
  std::string self = "\"" + folder() + "bench_capture.exe\" peak";
  platform::Execute(self, [](std::string_view line) {
    std::printf("  %.*s\n", static_cast<int>(line.size()), line.data());
  });
  return 0;
}
