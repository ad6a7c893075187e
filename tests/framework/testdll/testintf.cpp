// A test-only DLL built from the framework with an interface class that
// serves the server interface and counts its initialisations.
#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>

#include "framework/intfcom.h"

namespace {

std::atomic<int> initializeCount{0};
std::atomic<int> initializeResult{0};
std::atomic<int> destroyCount{0};
std::atomic<bool> initializeReadsTheHost{false};

class TTestIntf : public intfcom::tInterfaceCommon {
 public:
  TTestIntf(intfcom::tInterfaceClass cls, int32_t n)
      : tInterfaceCommon(cls, n, intfcom::HostInterfaces::CommonAndServer) {}
  ~TTestIntf() override { ++destroyCount; }
  mv8::tInterfaceError Initialize() override {
    ++initializeCount;
    // A host read inside Initialize, where a test can hold the request.
    if (initializeReadsTheHost) GetStrSysParameter(0, mv8::SysDatabasePath, "");
    return initializeResult;
  }
};

// Class-level answers that a test can set: the minimum MidServ version
// (none by default) and the protocol version (the framework's by default).
std::mutex classLock;
std::string minMidServ;
std::atomic<int32_t> protocolVersion{mv8::CurrentInterfaceProtocolVersion};

class TTestClassInfo : public intfcom::tInterfaceClassInfo {
 public:
  int32_t CurrentProtocolVersion() const override { return protocolVersion; }
  std::string MinMidServVersion() const override {
    std::lock_guard lock(classLock);
    return minMidServ;
  }
};

const intfcom::tInterfaceClassOf<TTestIntf, TTestClassInfo> testClass;

}  // namespace

extern "C" {

// Observation and control for the tests: op 0 Initialize count, 1 set the
// result of Initialize, 2 destroyed objects, 3 registry length, 4 registered
// objects, 5 the stored callback's address, 6 set the class's minimum
// MidServ version (arg: address of a zero-terminated text, 0 for none),
// 7 set the class's protocol version, 8 let Initialize read a system
// parameter first (arg 1) or not (0).
int __cdecl TestControl(int op, int arg) {
  switch (op) {
    case 0:
      return initializeCount;
    case 1:
      initializeResult = arg;
      return 0;
    case 2:
      return destroyCount;
    case 3:
      return static_cast<int>(intfcom::registry::Length());
    case 4:
      return static_cast<int>(intfcom::registry::Count());
    case 5:
      return reinterpret_cast<int>(intfcom::StoredCallBack());
    case 6: {
      std::lock_guard lock(classLock);
      minMidServ = arg ? reinterpret_cast<const char*>(arg) : "";
      return 0;
    }
    case 7:
      protocolVersion = arg;
      return 0;
    case 8:
      initializeReadsTheHost = arg != 0;
      return 0;
    default:
      return -1;
  }
}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) intfcom::InterfaceClass = &testClass;
  if (reason == DLL_PROCESS_DETACH && reserved) intfcom::ForgetHostAtProcessEnd();
  return TRUE;
}
}
