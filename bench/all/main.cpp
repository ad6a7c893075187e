// All figures in one table, measured end to end through iPlimoX.dll where
// the figure concerns the plug-in, the agent stand-in plimoX.exe beside it:
// - stop latency: the host's release to the plug-in's TerminateProcess of a
//   hanging agent (seen through its import table), and to the agent's end;
// - release duration: how long the host's Release call takes;
// - CPU used by the process during 10 s of the worker's pause;
// - peak memory of a run over 100 MB of output, in a process of its own
//   ("bench_all peak");
// - the worst peak of private bytes over the outputs that pass the bound and
//   those just under it, each in a process of its own ("bench_all output N");
// - capture throughput against a plain read loop whose child is started as
//   the runner starts it, and against the earlier loop (no CREATE_NO_WINDOW),
//   and classification per line, from bench_capture (run as it is).
#include <windows.h>
// clang-format off: needs windows.h first
#include <psapi.h>
// clang-format on

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/execute.h"
#include "platform/handle.h"
#include "support/agentstub.h"
#include "support/e2e.h"
#include "support/handlecount.h"
#include "support/testfiles.h"

using namespace prove;
using namespace testing_support;
using platform::UniqueHandle;

namespace {

constexpr DWORD kPatience = 60000;
constexpr int kStopRuns = 20;
constexpr LONGLONG kBigLines = 1000000;  // 99 bytes and LF each: 100 MB
constexpr double kMB = 1e6;
constexpr double kMiB = 1024.0 * 1024.0;

struct Stats {
  double median = 0, max = 0;
};

Stats stats(std::vector<double> v) {
  if (v.empty()) return {-1, -1};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.back()};
}

struct Host {
  ScratchFolder db;
  hoststub::HostCallback callback;
  Host() { answerConfiguration(callback, db.path()); }
  std::string log() const { return logFilePath(db.path()); }
};

struct StopFigures {
  std::vector<double> toTerminate, toAgentEnd, release;
};

StopFigures measureStops(PluginDll& dll) {
  StopFigures f;
  TerminateProcessSpy spy(dll.module());
  if (!spy.installed()) std::printf("TerminateProcess is not in the DLL's import table\n");
  const std::string event = "iplimox-bench-started-" + std::to_string(GetCurrentProcessId());
  UniqueHandle started(CreateEventA(nullptr, FALSE, FALSE, event.c_str()));
  ScopedAgentScript script("signal:" + event + ";hang");
  for (int i = 0; i < kStopRuns; ++i) {
    Host host;
    const std::size_t threads = processThreadCount();
    void* var = nullptr;
    if (dll.serverRequest(&host.callback, 1, &var) != 0) continue;
    if (WaitForSingleObject(started.get(), kPatience) != WAIT_OBJECT_0) break;
    auto agents = agentProcesses();
    if (agents.size() != 1) break;
    UniqueHandle agent(OpenProcess(SYNCHRONIZE, FALSE, agents[0]));
    const long callsBefore = spy.calls();
    const LONGLONG t0 = now();
    asServer(var)->Release();
    const LONGLONG t1 = now();
    WaitForSingleObject(agent.get(), kPatience);
    const LONGLONG t2 = now();
    f.release.push_back(ticksToMs(t1 - t0));
    f.toAgentEnd.push_back(ticksToMs(t2 - t0));
    if (spy.calls() > callsBefore) f.toTerminate.push_back(ticksToMs(spy.lastCall() - t0));
    waitUntil([&] { return processThreadCount() <= threads; }, kPatience);
  }
  return f;
}

// CPU of the whole process, in 10 ms ticks, while the worker pauses.
double pauseTicks(PluginDll& dll, double seconds) {
  Host host;
  ScopedAgentScript script("");
  void* var = nullptr;
  if (dll.serverRequest(&host.callback, 2, &var) != 0) return -1;
  waitForWrittenFile(host.log(), kPatience);
  auto cpu = [] {
    FILETIME c, e, k, u;
    GetProcessTimes(GetCurrentProcess(), &c, &e, &k, &u);
    auto v = [](FILETIME t) { return (static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
    return v(k) + v(u);
  };
  const ULONGLONG before = cpu();
  Sleep(static_cast<DWORD>(seconds * 1000));
  const ULONGLONG used = cpu() - before;
  const std::size_t threads = processThreadCount();
  asServer(var)->Release();
  waitUntil([&] { return processThreadCount() < threads; }, kPatience);
  return static_cast<double>(used) / 100000.0;
}

// In a fresh process: the peak of the private bytes (sampled) and of the
// working set over one worker run whose agent prints 100 MB, less their
// figures before it.
int peakChild() {
  Host host;
  ScopedAgentScript script("repeat:" + std::to_string(kBigLines) + ":" + std::string(99, 'x') + "\\n");
  PluginDll dll;
  const Memory before = memory();
  PrivateBytesPeak privatePeak;
  void* var = nullptr;
  if (dll.serverRequest(&host.callback, 3, &var) != 0) return 1;
  if (!waitUntil([&] { return fileSize(host.log()) == kBigLines * 101; }, 300000)) return 1;
  Sleep(200);
  const Memory after = memory();
  std::printf("private %.1f workingset %.1f\n", (privatePeak.peak() - before.privateBytes) / kMB,
              (after.peakWorkingSet - before.workingSet) / kMB);
  asServer(var)->Release();
  dll.done();
  return 0;
}

// The agent outputs whose peak is measured: past the bound, then just under.
std::vector<std::pair<std::string, std::string>> boundOutputs() {
  std::vector<std::pair<std::string, std::string>> outputs;
  for (const auto& flood : floods()) outputs.emplace_back(flood.name, flood.script);
  for (const auto& kept : keptOutputs()) outputs.emplace_back(kept.name, kept.script);
  return outputs;
}

// In a fresh process: the peak of the private bytes above the baseline over
// one worker run of the output, until the worker ends or has logged it.
int outputChild(std::size_t index) {
  const auto outputs = boundOutputs();
  if (index >= outputs.size()) return 1;
  Host host;
  ScopedAgentScript script(outputs[index].second);
  PluginDll dll;
  const Memory before = memory();
  PrivateBytesPeak privatePeak;
  const std::size_t threads = processThreadCount();
  void* var = nullptr;
  if (dll.serverRequest(&host.callback, 4, &var) != 0) return 1;
  const LONGLONG logged = index >= floods().size() ? keptOutputs()[index - floods().size()].logSize : -1;
  if (logged >= 0) {
    waitUntil([&] { return fileSize(host.log()) == logged; }, 300000);
  } else {
    // The agent is ended at the bound, and the worker after it.
    waitUntil([] { return !agentProcesses().empty(); }, kPatience);
    waitUntil([] { return agentProcesses().empty(); }, 300000);
    waitUntil([&] { return processThreadCount() <= threads; }, kPatience);
  }
  std::printf("private %.1f\n", (privatePeak.peak() - before.privateBytes) / kMiB);
  asServer(var)->Release();
  dll.done();
  return 0;
}

std::string quotedSelf() { return "\"" + programFolder() + "bench_all.exe\""; }

// Runs a program and keeps its output lines.
std::vector<std::string> outputOf(const std::string& commandLine) {
  std::vector<std::string> lines;
  platform::Execute(commandLine, [&](std::string_view line) { lines.emplace_back(line); });
  return lines;
}

// The number after `key` in the first line holding it; -1 when none.
double figureAfter(const std::vector<std::string>& lines, const std::string& key) {
  for (const auto& line : lines) {
    std::size_t at = line.find(key);
    if (at != std::string::npos) return std::atof(line.c_str() + at + key.size());
  }
  return -1;
}

std::string windowsPath(std::string unixPath) {
  std::replace(unixPath.begin(), unixPath.end(), '/', '\\');
  return "Z:" + unixPath;
}

void row(const char* figure, const std::string& value, const char* target) {
  std::printf("| %-44s | %-26s | %-22s |\n", figure, value.c_str(), target);
}

std::string fmt(const char* format, double a, double b = 0) {
  char buf[96];
  std::snprintf(buf, sizeof buf, format, a, b);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "peak") return peakChild();
  if (argc > 2 && std::string(argv[1]) == "output") return outputChild(std::strtoul(argv[2], nullptr, 10));

  StopFigures stops;
  double ticks = -1;
  {
    PluginDll dll;
    stops = measureStops(dll);
    ticks = pauseTicks(dll, 10.0);
    dll.done();
  }
  const auto peakLines = outputOf(quotedSelf() + " peak");
  const double privatePeak = figureAfter(peakLines, "private "),
               workingSetPeak = figureAfter(peakLines, "workingset ");
  const double output = kBigLines * 100 / kMB;
  double worstOutput = -1;
  std::string worstName;
  const auto outputs = boundOutputs();
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const double peak = figureAfter(outputOf(quotedSelf() + " output " + std::to_string(i)), "private ");
    std::printf("peak private bytes above baseline, %s: %.1f MiB\n", outputs[i].first.c_str(), peak);
    if (peak > worstOutput) worstOutput = peak, worstName = outputs[i].first;
  }
  const auto capture = outputOf("\"" + windowsPath(BENCH_CAPTURE_PATH) + "\"");

  const Stats term = stats(stops.toTerminate), end = stats(stops.toAgentEnd), rel = stats(stops.release);
  std::printf("| %-44s | %-26s | %-22s |\n", "figure", "measured", "target");
  std::printf("|%s|%s|%s|\n", std::string(46, '-').c_str(), std::string(28, '-').c_str(),
              std::string(24, '-').c_str());
  row("release -> our TerminateProcess (ms)", fmt("median %.2f, max %.2f", term.median, term.max),
      "median < 10");
  row("release -> agent ended (ms)", fmt("median %.2f, max %.2f", end.median, end.max), "median < 100");
  row("release duration (ms)", fmt("median %.3f, max %.3f", rel.median, rel.max), "does not wait");
  row("capture / like-for-like read loop", fmt("%.2f", figureAfter(capture, "like-for-like throughput): ")),
      ">= 0.9");
  row("capture / earlier read loop (no flag)",
      fmt("%.2f", figureAfter(capture, "earlier loop throughput): ")), "-");
  row("classification, bracketed line (us/line)", fmt("%.2f", figureAfter(capture, "bracketed line: ")), "-");
  row("classification, plain 99-byte line (us/line)",
      fmt("%.2f", figureAfter(capture, "plain 99-byte line: ")), "-");
  row("classification, worst 1 MB line (s)", fmt("%.4f", figureAfter(capture, "worst 1 MB line: ")), "< 0.1");
  row("peak private bytes, worst agent output (MiB)", fmt("%.1f", worstOutput), "<= 256");
  row("CPU during a 10 s pause (10 ms ticks)", fmt("%.1f", ticks), "<= 1");
  row("peak private bytes above baseline, 100 MB",
      fmt("%.1f MB = %.2f x output", privatePeak, privatePeak / output), "<= 1.2 x output");
  row("peak working set above baseline, 100 MB",
      fmt("%.1f MB = %.2f x output", workingSetPeak, workingSetPeak / output), "<= 1.2 x output");
  std::printf("(%zu stop runs; TerminateProcess seen in %zu)\n", stops.toAgentEnd.size(),
              stops.toTerminate.size());
  std::printf("(worst agent output for memory: %s)\n", worstName.c_str());
  return 0;
}
