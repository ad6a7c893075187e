#pragma once
// Driving the built iPlimoX.dll as the host does, from a program that lies in
// its own folder beside the DLL and the agent stand-in plimoX.exe, and the
// observations that end-to-end tests and benchmarks make of it.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "framework/mv8intf.h"
#include "framework/regdllc.h"
#include "hostcallback.h"
#include "support/consolehosts.h"
#include "support/testfiles.h"

namespace prove {

using GetInterface = mv8::tInterfaceError(MV8_STD*)(int32_t*, mv8::iMV8InterfaceCallBack*, int32_t, void**);

// The DLL loaded by the test; the handle is given back at the latest with
// the object. Exports are taken by ordinal.
class PluginDll {
 public:
  PluginDll();
  ~PluginDll();
  PluginDll(const PluginDll&) = delete;
  PluginDll& operator=(const PluginDll&) = delete;

  HMODULE module() const { return module_; }
  mv8::tInterfaceError serverRequest(hoststub::HostCallback* host, int32_t number, void** var,
                                     int32_t version = 22) const;
  mv8::tInterfaceError clientRequest(hoststub::HostCallback* host, int32_t number, void** var,
                                     int32_t version = 22) const;
  // DONEDLL; nothing once the test's reference has been given back.
  void done() const;
  // Gives the test's own reference back now.
  void unload();

 private:
  HMODULE module_ = nullptr;
  GetInterface server_ = nullptr;
  GetInterface client_ = nullptr;
  mv8::tDoneDLLProc done_ = nullptr;
};

// Whether iPlimoX.dll is still mapped into this process.
bool pluginLoaded();

// plimoX.xml beside this program, where the worker writes it.
std::string configFile();

// Moves plimoX.exe beside this program away for the scope, so that a worker
// finds no agent.
class AgentMovedAway {
 public:
  AgentMovedAway();
  ~AgentMovedAway();
  AgentMovedAway(const AgentMovedAway&) = delete;
  AgentMovedAway& operator=(const AgentMovedAway&) = delete;

  bool moved() const { return moved_; }

 private:
  std::string agent_, away_;
  bool moved_;
};

using testing_support::waitUntil;

mv8::iMV8ServerInterface* asServer(void* p);
// The interface information text (GetInterfaceInfo) as the host stand-in
// received it; the text must not hold the stand-in's fill byte.
std::string interfaceInfo(mv8::iMV8ServerInterface* s, int32_t param);

// The host's answers to the configuration reads (CheckDB 89, database and
// archive folders, the three own parameters).
void answerConfiguration(hoststub::HostCallback& host, const std::string& databaseFolder);
// Where the worker writes its log for that database folder.
std::string logFilePath(const std::string& databaseFolder);

// Loads the DLL, lets one worker run a silent agent and log, releases it and
// unloads: what the first run sets up for good then counts in a baseline.
void runOneWholeCycle();

// Living processes started by this one from plimoX.exe.
std::vector<DWORD> agentProcesses();

using testing_support::endOrphanedConsoleHosts;

// Records the moments at which iPlimoX.dll calls TerminateProcess, by
// replacing that entry of the DLL's import table while it is installed.
class TerminateProcessSpy {
 public:
  explicit TerminateProcessSpy(HMODULE plugin);
  ~TerminateProcessSpy();
  TerminateProcessSpy(const TerminateProcessSpy&) = delete;
  TerminateProcessSpy& operator=(const TerminateProcessSpy&) = delete;

  bool installed() const { return slot_ != nullptr; }
  long calls() const;
  // QueryPerformanceCounter at the latest call.
  LONGLONG lastCall() const;

 private:
  void** slot_ = nullptr;
  void* original_ = nullptr;
};

// The process's private bytes and its working set's peak. Wine leaves
// PrivateUsage at 0 and gives the current figure as PeakPagefileUsage too;
// PagefileUsage is the private bytes there, as on Windows, and the working
// set's peak is a true peak.
struct Memory {
  SIZE_T privateBytes = 0, peakPrivateBytes = 0, peakWorkingSet = 0, workingSet = 0;
};
Memory memory();

// The highest private bytes seen while it lives, sampled every millisecond
// on a thread of its own.
class PrivateBytesPeak {
 public:
  PrivateBytesPeak();
  ~PrivateBytesPeak();
  PrivateBytesPeak(const PrivateBytesPeak&) = delete;
  PrivateBytesPeak& operator=(const PrivateBytesPeak&) = delete;
  SIZE_T peak() const { return peak_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<SIZE_T> peak_{0};
  std::thread sampler_;
};

double ticksToMs(LONGLONG ticks);
LONGLONG now();

}  // namespace prove
