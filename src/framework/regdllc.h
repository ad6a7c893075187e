#pragma once
// The host's DLL description record and DLL-manager codes.
#include <cstddef>
#include <cstdint>

#include "framework/mv8intf.h"

namespace mv8 {

#pragma pack(push, 1)
struct tDLLInfo {
  uint32_t Handle;
  int32_t RegisterParam;
  int32_t DLLtype;
  uint16_t DLLVersion;
  uint8_t Name[128];  // counted text: length byte, then characters
  uint8_t Path[128];
  uint16_t Reserved;
  int64_t FileDateTime;
  uint8_t Description[256];
  void* DoneHandlerCode;  // method reference: procedure, then object
  void* DoneHandlerData;
  int32_t DllManVersion;
  void* ActualInfoHandler;
  int32_t UseCount;
};
#pragma pack(pop)
static_assert(sizeof(tDLLInfo) == 556);
static_assert(offsetof(tDLLInfo, DLLtype) == 8);
static_assert(offsetof(tDLLInfo, DLLVersion) == 12);
static_assert(offsetof(tDLLInfo, Name) == 14);
static_assert(offsetof(tDLLInfo, Path) == 142);
static_assert(offsetof(tDLLInfo, Reserved) == 270);
static_assert(offsetof(tDLLInfo, FileDateTime) == 272);
static_assert(offsetof(tDLLInfo, Description) == 280);
static_assert(offsetof(tDLLInfo, DoneHandlerCode) == 536);
static_assert(offsetof(tDLLInfo, DllManVersion) == 544);
static_assert(offsetof(tDLLInfo, ActualInfoHandler) == 548);
static_assert(offsetof(tDLLInfo, UseCount) == 552);

// DLL types.
enum : int32_t { ProtocolDLLType = 1, CashDrvDLLType = 2, InterfaceDLLType = 3 };

// DLL-manager codes (there is no 118).
enum : int32_t {
  deOK = 0,
  deNotFound = 111,
  deNotLoaded = 112,
  deIllegalDLL = 113,
  deInvalidType = 114,
  deLowDLLVersion = 115,
  deLowCallerVersion = 116,
  deInitializationError = 117,
  deIllegalOS = 119,
};
constexpr int32_t CurDllManVersion = 101;
constexpr int32_t NoInitDLLVersion = 65534;

// Start-up and shut-down entry points (register convention; the stack
// arguments VersionNeeded, DLLInfo, error are declared reversed).
using tInitFunc = HostBool(MV8_REG*)(uint32_t handle, void* MemMgr, int32_t TypeNeeded, int32_t* error,
                                     tDLLInfo* DLLInfo, uint16_t VersionNeeded);
using tDoneDLLProc = void(MV8_REG*)();

}  // namespace mv8
