// A test-only DLL whose unloading calls back into the test program from its
// DllMain, where the loader lock is held: the place of a host package's
// finalization that releases an object of ours.
#include <windows.h>

namespace {
void(__cdecl* detachCall)(void*) = nullptr;
void* detachArg = nullptr;
}  // namespace

extern "C" {

__declspec(dllexport) void __cdecl SetDetachCall(void(__cdecl* call)(void*), void* arg) {
  detachCall = call;
  detachArg = arg;
}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  // Not at the process's end: the test program is gone by then.
  if (reason == DLL_PROCESS_DETACH && !reserved && detachCall) detachCall(detachArg);
  return TRUE;
}
}
