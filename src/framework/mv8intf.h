/*
 * Gives C++ the shape of two sets of function tables that meet at a process-internal boundary.
 * Control enters through the exports typed at the end, which receive the host's callback object
 * and answer with a plug-in interface. From then on the host calls the plug-in through that table,
 * and the plug-in asks for parameters and string memory through the callback's table. Records stay
 * opaque and results are plain integers, so nothing but pointers, fixed-width values and bytes
 * crosses. The position of a virtual method is its identity, so a new one may only be appended
 * where the host expects it.
 */
#pragma once
// The host's side of the contract, as far as the plug-in implements, calls or
// fills it. Every width, offset, table order and calling convention here is
// fixed by the host's binary interface.
#include <windows.h>

#include <cstdint>

namespace mv8 {

// Arguments are pushed right to left and removed by the callee; on a member function the object
// pointer is the first stack argument, not a register. A mismatch with the host would leave the
// stack pointer wrong after the call.
#define MV8_STD __attribute__((stdcall))
// Register convention: first three arguments in EAX, EDX, ECX; the rest are
// pushed left to right (declare them reversed) and removed by the callee.
#define MV8_REG __attribute__((regparm(3), stdcall))

using HostBool = uint8_t;  // one byte; only the lowest byte of AL counts
using HostString = void*;  // text allocated and owned by the host
using pHostString = HostString*;
using tInterfaceError = int32_t;

// Result codes.
enum : tInterfaceError {
  ierOk = 0,
  // Same value as ierOk, so a test against either name accepts both, but one switch cannot have a
  // case for each.
  ierNoError = 0,
  ierInterfaceNotLoaded = 1,
  ierNotImplemented = 2,
  ierVersionNotSupported = 3,
  ierTimeoutOccur = 4,
  ierException = 5,
  ierTargetDLLNotLoaded = 6,
  ierUnknownServerError = 7,
  ierInitializationError = 8,
  ierIllegalCardFormat = 9,
  ierMidServVersionTooLow = 10,
  ierCheckDBVersionTooLow = 11,
  ierEventInfoServerError = 12,
  ierBadInterfaceParameters = 13,
  ierBadActDeviceParameters = 14,
  ierDeviceNotFound = 15,
  ierDeviceReportError = 16,
  ierDeviceLocked = 17,
  ierCardNotFound = 18,
  ierConfirmTransactionError = 19,
  ierRollbackTransactionError = 20,
  ierExceptionMessage = 21,
  ierBadParameters = 22,
  ierExternalHardError = 23,
  ierConnectError = 24,
  ierCriticalInterfaceFailed = 25,
  ierSpecificErrorBase = 1000,
  ierServerErrorBase = 10000,
};

// The answer of tInterfaceClassInfo::CurrentProtocolVersion unless a class descriptor overrides
// it.
constexpr int32_t CurrentInterfaceProtocolVersion = 22;

// Interface-information selectors.
enum : int32_t {
  iiDLLVersion = -1,
  iiAbout = -2,
  iiProtocolVersion = -3,
  // The next selector is -6: -5 has no name here, so the values must stay explicit rather than be
  // counted.
  iiDLLName = -4,
  iiLinkInfo = -6,
  iiNumber = -7,
  iiReceiptXMLFormat = -8,
  iiMainReport = 1,
};

// Point-of-sale event kinds; a set is one 32-bit word, bit n for kind n.
enum tInterfaceEvent : int32_t {
  // Counting starts at 0 and the order fixes each bit, so a kind inserted in the middle would
  // renumber those behind it. The last one, ieReceiveXML, is 28, which leaves bits 29 to 31 of the
  // word free.
  ieEmployeeRegister,
  ieConsumatorAdd,
  ieDishAdd,
  ieModifierAdd,
  ieDiscountAdd,
  ieBonusAdd,
  ieCurrencyAdd,
  ieOrderTypeChange,
  ieVoid,
  ieOperation,
  ieLinkedOnly,
  ieConfirmAdd,
  ieTimer,
  ieCheckTransactions,
  ieLinkedPayTransactions,
  ieCloseCashShift,
  ieCloseCommonShift,
  ieProcessInput,
  ieCardProcessing,
  ieCanGenerateEvent,
  ieDoOperation,
  ieTransactionAfterPrint,
  ieProcessError,
  iePrintDocument,
  // An ordinary kind with the value 24 and a bit of its own, 0x01000000; the empty set is the word
  // 0 instead.
  ieNothing,
  ieTariffDevice,
  ieEditOrderSessions,
  ieCustDispUpdate,
  ieReceiveXML,
};
using tInterfaceEvents = uint32_t;
// The one is unsigned so that even bit 31 can be formed without signed overflow; a value outside 0
// to 31 would make the shift undefined. Sets are joined with |: ieTimer (12) gives 0x1000,
// ieDoOperation (20) gives 0x100000, together 0x101000.
constexpr tInterfaceEvents eventSet(tInterfaceEvent e) { return tInterfaceEvents{1} << e; }

// System parameters that the plug-in reads.
inline constexpr const char* SysParMidServVersion = "#SYS#MidServVersion";
inline constexpr const char* SysParCheckDBVersion = "#SYS#CheckDBVersion";
inline constexpr const char* SysDatabasePath = "#SYS#DatabasePath";
inline constexpr const char* SysArchivePath = "#SYS#ArchivePath";

using tErrorParams = const char* [5];

// Host records passed by address; the plug-in reads and writes none of them.
struct tInterfaceEventInfo;
// These types stay incomplete: the compiler then refuses to read, copy or size them, yet still
// tells a pointer to one from a pointer to another.
struct tInterfaceOpInfo;
struct tInterfaceOnErrorInfo;
struct tInterfaceCashShiftInfo;
struct tInterfaceCommonShiftInfo;
struct tInterfacePayTransaction;
struct tInterfaceCheckInfo;
struct tInterfacePrintInfo;
struct tInterfaceAddDeleteInfo;

// The interface identifiers.
inline constexpr GUID IID_IInterface = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
// Identifiers arrive by address, so they must be compared by their 16 bytes, never by pointer.
inline constexpr GUID IID_iMV8CommonInterface = {
    0x5933B90E, 0x9456, 0x4043, {0xB2, 0xA9, 0xAF, 0x8A, 0x99, 0x30, 0x4C, 0xBA}};
inline constexpr GUID IID_iMV8ServerInterface = {
    0xF19A906B, 0xDD03, 0x46EB, {0x99, 0x13, 0xCB, 0x2F, 0x93, 0x1F, 0x74, 0x6F}};
// The client table shares slots 0 to 13 with the server table and differs from 14 on. Handing out
// a server table for this identifier would let a four-argument GetCardIDFromInput call land in the
// one-argument CloseCashShift.
inline constexpr GUID IID_iMV8ClientInterface = {
    0x2C86AF0F, 0x6596, 0x4C92, {0xB1, 0x51, 0xB1, 0xB6, 0xAA, 0x5A, 0xDE, 0x2C}};

// Pure tables in slot order, no virtual destructor: the vtable is the host's.
struct IInterface {
  // The first three slots match COM's IUnknown; iid is a pointer where COM declares a reference,
  // which is the same thing on the stack.
  virtual HRESULT MV8_STD QueryInterface(const GUID* iid, void** obj) = 0;  // slot 0
  virtual ULONG MV8_STD AddRef() = 0;                                       // slot 1
  virtual ULONG MV8_STD Release() = 0;                                      // slot 2
};

// Single inheritance continues the base table, so slot 3 follows Release and a pointer to this
// interface also serves as an IInterface pointer. A method added to a base would shift the slots
// of all tables derived from it.
struct iMV8CommonInterface : IInterface {
  virtual void MV8_STD GetErrorMessageFormat(tInterfaceError err, char* Buffer, int32_t MaxLen) = 0;  // 3
  // The argument points to an array of five text pointers. Only pointers fit in it, so the texts
  // must outlive the call; tInterfaceCommon has a member array of as many strings.
  virtual void MV8_STD GetLastErrorParams(tErrorParams* ErrorParams) = 0;                             // 4
  virtual uint32_t MV8_STD TimerPeriod() = 0;                                                         // 5
  virtual void MV8_STD TimerProc() = 0;                                                               // 6
  virtual tInterfaceError MV8_STD GetCardEventInfo(int32_t CashID, void* CardID,
                                                   tInterfaceEventInfo* EventInfo) = 0;  // 7
  virtual tInterfaceError MV8_STD GetCardAddInfo(int32_t CashID, int32_t InfoType, void* CardID,
                                                 void** AddInfo) = 0;  // 8
  virtual tInterfaceError MV8_STD SetCardAddInfo(int32_t CashID, int32_t InfoType, void* CardID,
                                                 void* AddInfo) = 0;                             // 9
  // Allow is a single byte in the caller's memory: storing a wider value through it would
  // overwrite what lies behind.
  virtual tInterfaceError MV8_STD OnDoOperation(tInterfaceOpInfo* OpInfo, HostBool* Allow) = 0;  // 10
  virtual void MV8_STD OnError(tInterfaceOnErrorInfo* ErrorInfo) = 0;                            // 11
  // Info is the address of a host string variable. Memory of the plug-in must not be stored there;
  // the text goes into a string the host allocates, as SetHostString does.
  virtual void MV8_STD GetInterfaceInfo(int32_t param, pHostString Info) = 0;                    // 12
  virtual tInterfaceError MV8_STD SetInterfaceInfo(int32_t param, void* Info) = 0;               // 13
};

struct iMV8ServerInterface : iMV8CommonInterface {
  virtual tInterfaceError MV8_STD CloseCashShift(tInterfaceCashShiftInfo* CashShiftInfo) = 0;        // 14
  virtual tInterfaceError MV8_STD CloseCommonShift(tInterfaceCommonShiftInfo* CommonShiftInfo) = 0;  // 15
  virtual tInterfaceError MV8_STD PayTransaction(tInterfacePayTransaction* PayTransInfo) = 0;        // 16
  virtual tInterfaceError MV8_STD CheckTransaction(tInterfaceCheckInfo* CheckInfo) = 0;              // 17
  virtual void MV8_STD OnSaveObject(void* Obj) = 0;                                                  // 18
  virtual tInterfaceError MV8_STD OnPrintDocument(tInterfacePrintInfo* PrintInfo) = 0;               // 19
};

// Declared for the client request; nothing in this DLL implements it.
struct iMV8ClientInterface : iMV8CommonInterface {
  virtual tInterfaceError MV8_STD GetCardIDFromInput(uint32_t a, uint32_t b, void* c, void** d) = 0;  // 14
  virtual tInterfaceError MV8_STD CheckAddDeleteObject(tInterfaceAddDeleteInfo* info, HostBool* b,
                                                       void** p) = 0;                          // 15
  virtual tInterfaceError MV8_STD ConfirmAddDeleteObject(tInterfaceAddDeleteInfo* info) = 0;   // 16
  virtual tInterfaceError MV8_STD CloseCashShift(tInterfaceCashShiftInfo* CashShiftInfo) = 0;  // 17
};

// The host's callback. Register-convention slots list their stack arguments
// reversed (see MV8_REG); the plug-in calls only slots 3, 4, 6 and 21.
struct iMV8InterfaceCallBack : IInterface {
  // The result tells whether the host answered; tInterfaceCommon's wrapper falls back on its
  // caller's default when it did not.
  virtual HostBool MV8_STD GetIntSysParameter(iMV8CommonInterface* sender, int32_t CashID,
                                              const char* ParamName, int32_t* Value) = 0;  // 3
  // BufLen goes by address, so the host can write it as well as read it. GetBufferString makes a
  // string from a buffer and a length, empty for a length of 0 or less.
  virtual HostBool MV8_STD GetStrSysParameter(iMV8CommonInterface* sender, int32_t CashID,
                                              const char* ParamName, char* Buffer,
                                              int32_t* BufLen) = 0;  // 4
  // Not called by the plug-in, but it holds its place: without it GetStrOwnParameter would move to
  // slot 5 and AllocateString to 20, and calls would reach the wrong host functions.
  virtual HostBool MV8_STD GetIntOwnParameter(iMV8CommonInterface* sender, int32_t ParamNo,
                                              int32_t* Value) = 0;  // 5
  virtual HostBool MV8_STD GetStrOwnParameter(iMV8CommonInterface* sender, int32_t ParamNo, char* Buffer,
                                              int32_t* BufLen) = 0;  // 6
  virtual HostBool MV8_STD GetOrdObjectProperty(iMV8CommonInterface* sender, void* obj, const char* name,
                                                int32_t* value) = 0;  // 7
  virtual HostBool MV8_STD GetInt64ObjectProperty(iMV8CommonInterface* sender, void* obj, const char* name,
                                                  int64_t* value) = 0;  // 8
  virtual HostBool MV8_STD GetStrObjectProperty(iMV8CommonInterface* sender, void* obj, const char* name,
                                                char* Buffer,
                                                int32_t* BufLen) = 0;  // 9
  // this=EAX, sender=EDX, obj=ECX; stack: iid then intf (pushed left to right).
  virtual HostBool MV8_REG GetObjInterface(iMV8CommonInterface* sender, void* obj, void** intf,
                                           const GUID* iid) = 0;                                 // 10
  virtual void* MV8_STD FindRefItem(iMV8CommonInterface* sender, int32_t a, int32_t b) = 0;      // 11
  virtual int32_t MV8_STD RefItemCount(iMV8CommonInterface* sender, int32_t a) = 0;              // 12
  virtual void* MV8_STD RefItemByNumber(iMV8CommonInterface* sender, int32_t a, int32_t b) = 0;  // 13
  // With the object in EAX, filterKind goes in EDX and a in ECX, so nothing is on the stack and no
  // argument order needs reversing.
  virtual int32_t MV8_REG GetFilteredObject(int32_t filterKind, int32_t a) = 0;                  // 14
  virtual void* MV8_STD FindCheckItem(iMV8CommonInterface* sender, void* check, int32_t a) = 0;  // 15
  virtual int32_t MV8_STD CheckItemCount(iMV8CommonInterface* sender, void* check) = 0;          // 16
  virtual void* MV8_STD CheckItemByNumber(iMV8CommonInterface* sender, void* check,
                                          int32_t a) = 0;  // 17
  virtual void* MV8_REG CurrentVisit(int32_t a) = 0;       // 18
  virtual void* MV8_REG CurrentOrder(int32_t a) = 0;       // 19
  // this=EAX, sender=EDX, a=ECX; stack: p, b, c (pushed left to right).
  virtual HostBool MV8_REG NewEvent(iMV8CommonInterface* sender, int32_t a, int32_t c, int32_t b,
                                    void* p) = 0;                         // 20
  // The object is in EAX, var in EDX and len in ECX. There is no result; the host's string comes
  // back through var.
  virtual void MV8_REG AllocateString(pHostString var, int32_t len) = 0;  // 21
  virtual int32_t MV8_REG StringLength(void* str) = 0;                    // 22
};

// Entry-point types of the interface exports.
using tGetMV8ServerInterface = tInterfaceError(MV8_STD*)(int32_t* Version, iMV8InterfaceCallBack* CallBacks,
                                                         int32_t Number, iMV8ServerInterface** Intf);
using tGetMV8ClientInterface = tInterfaceError(MV8_STD*)(int32_t* Version, iMV8InterfaceCallBack* CallBacks,
                                                         int32_t Number, iMV8ClientInterface** Intf);
using tGetMV8InterfaceEvents = void(MV8_STD*)(int32_t aNumber, tInterfaceEvents* aEvents);

}  // namespace mv8
