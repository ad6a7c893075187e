#pragma once
// The host interface framework: the base class of every object handed to the
// host, the interface class reference, the registry of live objects, the
// stored host callback, version negotiation and the exports.
#include <atomic>
#include <cstdint>
#include <string>

#include "framework/mv8intf.h"
#include "framework/regdllc.h"

namespace intfcom {

using namespace mv8;

class tInterfaceCommon;

// An interface class: its class-level operations and its virtual constructor.
class tInterfaceClassInfo {
 public:
  virtual ~tInterfaceClassInfo() = default;
  virtual void FillDLLInfo(tDLLInfo* DLLInfo) const;
  virtual int32_t CurrentProtocolVersion() const { return CurrentInterfaceProtocolVersion; }
  virtual int32_t CurrentDLLVersion() const { return 1; }
  virtual std::string MinMidServVersion() const { return {}; }
  // Makes and registers a new object of the class; its count is 0.
  tInterfaceCommon* Create(int32_t aNumber) const { return NewInstance(aNumber); }

 protected:
  virtual tInterfaceCommon* NewInstance(int32_t aNumber) const;
};
using tInterfaceClass = const tInterfaceClassInfo*;

// The descriptor of class T (derived from tInterfaceCommon, constructed from
// its class and number); Base lets a class override class-level operations.
template <class T, class Base = tInterfaceClassInfo>
class tInterfaceClassOf : public Base {
 protected:
  tInterfaceCommon* NewInstance(int32_t aNumber) const override { return new T(this, aNumber); }
};

// The interface class of this DLL; tInterfaceCommon's until the library's
// main block names its own.
extern std::atomic<tInterfaceClass> InterfaceClass;
tInterfaceClass tInterfaceCommonClass();

enum class HostInterfaces { Common, CommonAndServer };

class tInterfaceCommon {
 public:
  const int32_t Number;
  std::string LastErrorParams[5];

  tInterfaceCommon(const tInterfaceCommon&) = delete;
  tInterfaceCommon& operator=(const tInterfaceCommon&) = delete;

  // Destroy: leaves the registry.
  virtual ~tInterfaceCommon();
  virtual tInterfaceError Initialize() { return ierOk; }
  virtual void GetErrorMessageFormat(tInterfaceError err, char* Buffer, int32_t MaxLen);
  virtual uint32_t TimerPeriod() { return 0; }
  virtual void TimerProc() {}
  virtual tInterfaceError GetCardEventInfo(int32_t, void*, tInterfaceEventInfo*) { return ierNotImplemented; }
  virtual tInterfaceError GetCardAddInfo(int32_t, int32_t, void*, void**) { return ierNotImplemented; }
  virtual tInterfaceError SetCardAddInfo(int32_t, int32_t, void*, void*) { return ierOk; }
  virtual tInterfaceError OnDoOperation(tInterfaceOpInfo*, HostBool*) { return ierOk; }
  virtual tInterfaceError CheckTransaction(tInterfaceCheckInfo*) { return ierNotImplemented; }
  virtual tInterfaceError OnPrintDocument(tInterfacePrintInfo*) { return ierNotImplemented; }
  virtual std::string About() { return {}; }
  virtual std::string LinkInfo() { return {}; }

  // Fixed operations, the same for every class.
  void GetLastErrorParams(tErrorParams* ErrorParams);
  void OnError(tInterfaceOnErrorInfo*) {}
  void GetInterfaceInfo(int32_t param, pHostString Info);
  tInterfaceError SetInterfaceInfo(int32_t, void*) { return ierNotImplemented; }
  tInterfaceError CloseCashShift(tInterfaceCashShiftInfo*) { return ierNotImplemented; }
  tInterfaceError CloseCommonShift(tInterfaceCommonShiftInfo*) { return ierNotImplemented; }
  tInterfaceError PayTransaction(tInterfacePayTransaction*) { return ierNotImplemented; }
  void OnSaveObject(void*) {}

  // Host parameters through the stored callback; each answers its default
  // when the host does not answer (or no callback is stored).
  static int32_t GetIntSysParameter(int32_t CashID, const char* ParamName, int32_t DefValue);
  static std::string GetStrSysParameter(int32_t CashID, const char* ParamName, const std::string& DefValue);
  std::string GetStrOwnParameter(int32_t ParamNo, const std::string& DefValue);
  // Hands s to the host in a string the host allocates; empty: no call.
  void SetHostString(pHostString str, const std::string& s);

  // Reference counting and interface lookup (IInterface).
  HRESULT QueryInterface(const GUID& iid, void** obj);
  ULONG AddRef();
  ULONG Release();
  // Takes a reference only while the object is not being destroyed.
  bool TryAddRef();
  bool Serves(const GUID& iid) const;
  int32_t RefCount() const { return refCount_.load(); }

  iMV8CommonInterface* CommonInterface() { return &common_; }
  iMV8ServerInterface* ServerInterface() { return &server_; }

  // Create: registers the object; its count is 0 until its creator takes one.
  tInterfaceCommon(tInterfaceClass cls, int32_t aNumber, HostInterfaces served = HostInterfaces::Common);

 private:
  // The host's views of the object: tables of stdcall operations, each of
  // which forwards to the member above of the same name inside hostBoundary.
  template <class Iface>
  struct Facet : Iface {
    explicit Facet(tInterfaceCommon* o) : owner(o) {}
    tInterfaceCommon* owner;
    HRESULT MV8_STD QueryInterface(const GUID* iid, void** obj) override;
    ULONG MV8_STD AddRef() override;
    ULONG MV8_STD Release() override;
    void MV8_STD GetErrorMessageFormat(tInterfaceError err, char* Buffer, int32_t MaxLen) override;
    void MV8_STD GetLastErrorParams(tErrorParams* ErrorParams) override;
    uint32_t MV8_STD TimerPeriod() override;
    void MV8_STD TimerProc() override;
    tInterfaceError MV8_STD GetCardEventInfo(int32_t CashID, void* CardID,
                                             tInterfaceEventInfo* EventInfo) override;
    tInterfaceError MV8_STD GetCardAddInfo(int32_t CashID, int32_t InfoType, void* CardID,
                                           void** AddInfo) override;
    tInterfaceError MV8_STD SetCardAddInfo(int32_t CashID, int32_t InfoType, void* CardID,
                                           void* AddInfo) override;
    tInterfaceError MV8_STD OnDoOperation(tInterfaceOpInfo* OpInfo, HostBool* Allow) override;
    void MV8_STD OnError(tInterfaceOnErrorInfo* ErrorInfo) override;
    void MV8_STD GetInterfaceInfo(int32_t param, pHostString Info) override;
    tInterfaceError MV8_STD SetInterfaceInfo(int32_t param, void* Info) override;
  };
  struct ServerFacet : Facet<iMV8ServerInterface> {
    using Facet::Facet;
    tInterfaceError MV8_STD CloseCashShift(tInterfaceCashShiftInfo* CashShiftInfo) override;
    tInterfaceError MV8_STD CloseCommonShift(tInterfaceCommonShiftInfo* CommonShiftInfo) override;
    tInterfaceError MV8_STD PayTransaction(tInterfacePayTransaction* PayTransInfo) override;
    tInterfaceError MV8_STD CheckTransaction(tInterfaceCheckInfo* CheckInfo) override;
    void MV8_STD OnSaveObject(void* Obj) override;
    tInterfaceError MV8_STD OnPrintDocument(tInterfacePrintInfo* PrintInfo) override;
  };

  tInterfaceClass class_;
  HostInterfaces served_;
  std::atomic<int32_t> refCount_{0};
  Facet<iMV8CommonInterface> common_{this};
  ServerFacet server_{this};
};

// The text of len bytes at Buffer; empty for len <= 0.
std::string GetBufferString(const char* Buffer, int32_t len);

// Version negotiation.
tInterfaceError Init(iMV8InterfaceCallBack* CallBack, int32_t* ProtocolVersion,
                     const std::string& MinMidServVersion, int32_t MinCheckDBVersion);
int32_t CompareVersions(std::string s1, std::string s2);
std::string ExtractFirst(std::string& s);
int32_t CompareSimpleVer(const std::string& s1, const std::string& s2);

// Registry and stored callback, for the exports and for tests.
namespace registry {
std::size_t Length();
std::size_t Count();
tInterfaceCommon* Slot(std::size_t i);
tInterfaceCommon* Find(int32_t number);  // no reference taken
}  // namespace registry
iMV8InterfaceCallBack* StoredCallBack();  // no reference taken
void StoreCallBack(iMV8InterfaceCallBack* c);
// What DONEDLL does after its reload: empty the registry, drop the callback.
// At process end (mayWait false) a lock held by a vanished thread is skipped.
void UnloadStep(bool mayWait = true);
// For DllMain's process detach when the process ends (reserved non-null):
// the host's threads are gone then, so the host is never called again.
void ForgetHostAtProcessEnd();

}  // namespace intfcom

extern "C" {
mv8::HostBool MV8_REG INITDLL(uint32_t handle, void* MemMgr, int32_t TypeNeeded, int32_t* error,
                              mv8::tDLLInfo* DLLInfo, uint16_t VersionNeeded);
void MV8_REG DONEDLL();
mv8::tInterfaceError MV8_STD GetMV8ServerInterface(int32_t* Version, mv8::iMV8InterfaceCallBack* CallBacks,
                                                   int32_t Number, mv8::iMV8ServerInterface** Intf);
mv8::tInterfaceError MV8_STD GetMV8ClientInterface(int32_t* Version, mv8::iMV8InterfaceCallBack* CallBacks,
                                                   int32_t Number, mv8::iMV8ClientInterface** Intf);
}
