#include "support/e2e.h"

// clang-format off: need windows.h first
#include <psapi.h>
#include <tlhelp32.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>

#include "framework/regdllc.h"
#include "platform/handle.h"
#include "support/agentstub.h"
#include "support/peimage.h"
#include "support/testfiles.h"

namespace prove {

PluginDll::PluginDll() : module_(LoadLibraryA("iPlimoX.dll")) {
  if (module_ == nullptr) throw std::runtime_error("cannot load iPlimoX.dll");
  // MAKEINTRESOURCEA passes the ordinal in place of a name, so these numbers must match the DLL's
  // export table.
  server_ =
      reinterpret_cast<GetInterface>(reinterpret_cast<void*>(GetProcAddress(module_, MAKEINTRESOURCEA(6))));
  client_ =
      reinterpret_cast<GetInterface>(reinterpret_cast<void*>(GetProcAddress(module_, MAKEINTRESOURCEA(5))));
  done_ = reinterpret_cast<mv8::tDoneDLLProc>(
      reinterpret_cast<void*>(GetProcAddress(module_, MAKEINTRESOURCEA(1))));
}

PluginDll::~PluginDll() { unload(); }

namespace {
mv8::tInterfaceError request(GetInterface get, hoststub::HostCallback* host, int32_t number, void** var,
                             int32_t version) {
  // The callee gets the address of this function's own copy of version, so a value written back
  // there does not reach the caller.
  return get(&version, host ? host->iface() : nullptr, number, var);
}
}  // namespace

mv8::tInterfaceError PluginDll::serverRequest(hoststub::HostCallback* host, int32_t number, void** var,
                                              int32_t version) const {
  return request(server_, host, number, var, version);
}

mv8::tInterfaceError PluginDll::clientRequest(hoststub::HostCallback* host, int32_t number, void** var,
                                              int32_t version) const {
  return request(client_, host, number, var, version);
}

void PluginDll::done() const {
  // done_ points into the DLL, so it may be called only while this object still holds its
  // reference.
  if (module_ != nullptr) done_();
}

void PluginDll::unload() {
  if (module_ != nullptr) FreeLibrary(module_);
  // Clearing the handle makes a second call do nothing; the destructor calls unload() again after
  // an explicit one.
  module_ = nullptr;
}

bool pluginLoaded() { return GetModuleHandleA("iPlimoX.dll") != nullptr; }

std::string configFile() { return testing_support::programFolder() + "plimoX.xml"; }

AgentMovedAway::AgentMovedAway()
    : agent_(testing_support::agentStubPath()),
      away_(agent_ + ".away"),
      moved_(MoveFileExA(agent_.c_str(), away_.c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE) {}

AgentMovedAway::~AgentMovedAway() {
  if (moved_) MoveFileA(away_.c_str(), agent_.c_str());
}

mv8::iMV8ServerInterface* asServer(void* p) { return static_cast<mv8::iMV8ServerInterface*>(p); }

std::string interfaceInfo(mv8::iMV8ServerInterface* s, int32_t param) {
  mv8::HostString str = nullptr;
  s->GetInterfaceInfo(param, &str);
  if (str == nullptr) return std::string();
  // The stand-in fills a new string, and the guard behind it, with kFillByte.
  const char* p = static_cast<const char*>(str);
  std::size_t len = 0;
  while (static_cast<uint8_t>(p[len]) != hoststub::HostCallback::kFillByte) ++len;
  return std::string(p, len);
}

void answerConfiguration(hoststub::HostCallback& host, const std::string& databaseFolder) {
  host.setIntSys(0, mv8::SysParCheckDBVersion, 89);
  host.setStrSys(0, mv8::SysDatabasePath, databaseFolder);
  host.setStrSys(0, mv8::SysArchivePath, databaseFolder + "\\archive");
  host.setStrOwn(0, "https://upload.example/at");
  host.setStrOwn(1, "cashier");
  host.setStrOwn(2, "secret");
}

std::string logFilePath(const std::string& databaseFolder) {
  return databaseFolder + "\\logFiles\\plimoX.exe\\00000000-latest-plimoX.log";
}

std::vector<DWORD> agentProcesses() {
  platform::UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) throw std::runtime_error("cannot take a process snapshot");
  PROCESSENTRY32 entry{};
  // Process32First fails unless dwSize is set beforehand.
  entry.dwSize = sizeof entry;
  std::vector<DWORD> ids;
  for (BOOL more = Process32First(snapshot.get(), &entry); more; more = Process32Next(snapshot.get(), &entry))
    if (entry.th32ParentProcessID == GetCurrentProcessId() && lstrcmpiA(entry.szExeFile, "plimoX.exe") == 0)
      ids.push_back(entry.th32ProcessID);
  return ids;
}

namespace {

// The replacement is a plain function without an object to reach, so its state has to live here.
std::atomic<long> terminateCalls{0};
std::atomic<LONGLONG> terminateLast{0};
using TerminateFn = BOOL(WINAPI*)(HANDLE, UINT);
std::atomic<TerminateFn> realTerminate{nullptr};

BOOL WINAPI spyTerminate(HANDLE process, UINT code) {
  // The time is stored before the count rises, so a reader that sees the new count also finds the
  // time of that call or a later one.
  terminateLast.store(now());
  ++terminateCalls;
  return realTerminate.load()(process, code);
}

// The import table entry through which the module calls dll!function.
void** importSlot(HMODULE module, const char* dll, const char* function) {
  // DLL names are compared without regard to case, function names exactly. An import by ordinal
  // has an empty name and is not found.
  for (const auto& import : testing_support::PeImage(module).imports())
    if (lstrcmpiA(import.dll.c_str(), dll) == 0 && import.function == function) return import.slot;
  return nullptr;
}

}  // namespace

TerminateProcessSpy::TerminateProcessSpy(HMODULE plugin)
    : slot_(importSlot(plugin, "KERNEL32.dll", "TerminateProcess")) {
  if (slot_ == nullptr) return;
  original_ = *slot_;
  // The real function must be stored before the slot is changed, since another thread of the DLL
  // may call through the slot at once. The count starts again at 0 but the time does not, so
  // lastCall() tells something only once calls() is above 0.
  realTerminate.store(reinterpret_cast<TerminateFn>(original_));
  terminateCalls.store(0);
  testing_support::writeImportSlot(slot_, reinterpret_cast<void*>(&spyTerminate));
}

TerminateProcessSpy::~TerminateProcessSpy() {
  // The slot lies inside the DLL's image, so it may be written only while that is still mapped.
  if (slot_ != nullptr && pluginLoaded()) testing_support::writeImportSlot(slot_, original_);
}

long TerminateProcessSpy::calls() const { return terminateCalls.load(); }
LONGLONG TerminateProcessSpy::lastCall() const { return terminateLast.load(); }

LONGLONG now() {
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return t.QuadPart;
}

void runOneWholeCycle() {
  constexpr DWORD kPatience = 60000;
  testing_support::ScratchFolder db;
  testing_support::ScopedAgentScript script("");
  hoststub::HostCallback host;
  answerConfiguration(host, db.path());
  {
    PluginDll dll;
    void* var = nullptr;
    dll.serverRequest(&host, 1, &var);
    testing_support::waitForWrittenFile(logFilePath(db.path()), kPatience);
    if (var) asServer(var)->Release();
    dll.done();
  }
  waitUntil([] { return !pluginLoaded(); }, kPatience);
}

Memory memory() {
  PROCESS_MEMORY_COUNTERS_EX c{};
  c.cb = sizeof c;
  GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&c), sizeof c);
  // The values follow the field order of Memory: private bytes, their peak, working set peak,
  // working set.
  return {c.PrivateUsage != 0 ? c.PrivateUsage : c.PagefileUsage, c.PeakPagefileUsage, c.PeakWorkingSetSize,
          c.WorkingSetSize};
}

PrivateBytesPeak::PrivateBytesPeak()
    : sampler_([this] {
        // The thread starts inside the initialiser and uses stop_ and peak_ at once, so sampler_
        // has to stay the last member declared.
        while (!stop_) {
          const Memory m = memory();
          peak_ = std::max({peak_.load(), m.privateBytes, m.peakPrivateBytes});
          Sleep(1);
        }
      }) {}

PrivateBytesPeak::~PrivateBytesPeak() {
  stop_ = true;
  // Destroying a std::thread that is still joinable ends the program, and the loop uses members of
  // this object, so it must be over first.
  sampler_.join();
}

double ticksToMs(LONGLONG ticks) {
  static const LONGLONG frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f.QuadPart;
  }();
  // Multiplying as double avoids overflow of the 64-bit count. At 10,000,000 ticks a second,
  // 25,000 ticks give 2.5 ms.
  return static_cast<double>(ticks) * 1000.0 / static_cast<double>(frequency);
}

}  // namespace prove
