// A test-only DLL built from the framework with an interface class that
// serves the server interface and counts its initialisations.
#include <windows.h>

#include <atomic>

#include "framework/intfcom.h"

namespace {

std::atomic<int> initializeCount{0};
std::atomic<int> initializeResult{0};
std::atomic<int> destroyCount{0};

class TTestIntf : public intfcom::tInterfaceCommon {
 public:
  TTestIntf(intfcom::tInterfaceClass cls, int32_t n)
      : tInterfaceCommon(cls, n, intfcom::HostInterfaces::CommonAndServer) {}
  ~TTestIntf() override { ++destroyCount; }
  mv8::tInterfaceError Initialize() override {
    ++initializeCount;
    return initializeResult;
  }
};

const intfcom::tInterfaceClassOf<TTestIntf> testClass;

}  // namespace

extern "C" {

// Observation and control for the tests: op 0 Initialize count, 1 set the
// result of Initialize, 2 destroyed objects, 3 registry length, 4 registered
// objects, 5 the stored callback's address.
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
    default:
      return -1;
  }
}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) intfcom::InterfaceClass = &testClass;
  return TRUE;
}
}
