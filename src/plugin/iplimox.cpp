// The library's entry: registers the plug-in's interface class when the
// module is loaded, and answers the host's event-subscription questions.
#include <windows.h>

#include <cstdlib>

#include "framework/intfcom.h"
#include "platform/unwindtables.h"
#include "plugin/plimoxm.h"

namespace {
// Runs before every other constructor of ours; the tables go back after
// every destructor, as GCC's own registration does.
__attribute__((constructor(101))) void claimUnwindTables() {
  if (platform::claimUnwindTables()) std::atexit(platform::releaseUnwindTables);
}
}  // namespace

extern "C" {

void MV8_STD MV8InterfaceServerEvents(int32_t, mv8::tInterfaceEvents* aEvents) {
  *aEvents = mv8::eventSet(mv8::ieNothing);
}

void MV8_STD MV8InterfaceClientEvents(int32_t, mv8::tInterfaceEvents* aEvents) { *aEvents = 0; }

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) intfcom::InterfaceClass = plugin::TPlimoXClass();
  if (reason == DLL_PROCESS_DETACH && reserved) {
    // The process ends: its other threads are gone, whatever they held.
    intfcom::ForgetHostAtProcessEnd();
    platform::forgetUnwindTables();
  }
  return TRUE;
}
}
