#pragma once
// The host interface framework: the base class of every object handed to the
// host, the interface class reference, the registry of live objects, the
// stored host callback, version negotiation and the exports.
#include <atomic>
#include <cstdint>
#include <string>
#include <type_traits>

#include "framework/mv8intf.h"
#include "framework/regdllc.h"

namespace intfcom {

class tInterfaceCommon;

// An interface class: its class-level operations and its virtual constructor.
class tInterfaceClassInfo {
 public:
  virtual ~tInterfaceClassInfo() = default;
  virtual void FillDLLInfo(mv8::tDLLInfo* DLLInfo) const;
  virtual int32_t CurrentProtocolVersion() const { return mv8::CurrentInterfaceProtocolVersion; }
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

// The placeholders of an error message format, as many as the host reads.
inline constexpr std::size_t kErrorParamCount = std::extent_v<mv8::tErrorParams>;

enum class HostInterfaces { Common, CommonAndServer };

class tInterfaceCommon {
 public:
  const int32_t Number;
  std::string LastErrorParams[kErrorParamCount];

  tInterfaceCommon(const tInterfaceCommon&) = delete;
  tInterfaceCommon& operator=(const tInterfaceCommon&) = delete;

  // Destroy: leaves the registry.
  virtual ~tInterfaceCommon();
  virtual mv8::tInterfaceError Initialize() { return mv8::ierOk; }
  virtual void GetErrorMessageFormat(mv8::tInterfaceError err, char* Buffer, int32_t MaxLen);
  virtual uint32_t TimerPeriod() { return 0; }
  virtual void TimerProc() {}
  virtual mv8::tInterfaceError GetCardEventInfo(int32_t, void*, mv8::tInterfaceEventInfo*) {
    return mv8::ierNotImplemented;
  }
  virtual mv8::tInterfaceError GetCardAddInfo(int32_t, int32_t, void*, void**) {
    return mv8::ierNotImplemented;
  }
  virtual mv8::tInterfaceError SetCardAddInfo(int32_t, int32_t, void*, void*) { return mv8::ierOk; }
  virtual mv8::tInterfaceError OnDoOperation(mv8::tInterfaceOpInfo*, mv8::HostBool*) { return mv8::ierOk; }
  virtual mv8::tInterfaceError CheckTransaction(mv8::tInterfaceCheckInfo*) { return mv8::ierNotImplemented; }
  virtual mv8::tInterfaceError OnPrintDocument(mv8::tInterfacePrintInfo*) { return mv8::ierNotImplemented; }
  virtual std::string About() { return {}; }
  virtual std::string LinkInfo() { return {}; }

  // Fixed operations, the same for every class.
  void GetLastErrorParams(mv8::tErrorParams* ErrorParams);
  void OnError(mv8::tInterfaceOnErrorInfo*) {}
  void GetInterfaceInfo(int32_t param, mv8::pHostString Info);
  mv8::tInterfaceError SetInterfaceInfo(int32_t, void*) { return mv8::ierNotImplemented; }
  mv8::tInterfaceError CloseCashShift(mv8::tInterfaceCashShiftInfo*) { return mv8::ierNotImplemented; }
  mv8::tInterfaceError CloseCommonShift(mv8::tInterfaceCommonShiftInfo*) { return mv8::ierNotImplemented; }
  mv8::tInterfaceError PayTransaction(mv8::tInterfacePayTransaction*) { return mv8::ierNotImplemented; }
  void OnSaveObject(void*) {}

  // Host parameters through the stored callback; each answers its default
  // when the host does not answer (or no callback is stored).
  static int32_t GetIntSysParameter(int32_t CashID, const char* ParamName, int32_t DefValue);
  static std::string GetStrSysParameter(int32_t CashID, const char* ParamName, const std::string& DefValue);
  std::string GetStrOwnParameter(int32_t ParamNo, const std::string& DefValue);
  // Hands s to the host in a string the host allocates; empty: no call.
  void SetHostString(mv8::pHostString str, const std::string& s);

  // Reference counting and interface lookup (mv8::IInterface).
  HRESULT QueryInterface(const GUID& iid, void** obj);
  ULONG AddRef();
  ULONG Release();
  // Takes a reference only while the object is not being destroyed.
  bool TryAddRef();
  bool Serves(const GUID& iid) const;
  int32_t RefCount() const { return refCount_.load(); }
  // Whether a request may still hand the object out: not once its
  // Initialize failed. It stays registered all the same, for DONEDLL to
  // count while the host may still hold it. Used under the module lock.
  bool findable() const { return findable_; }
  void closeLookup() { findable_ = false; }

  mv8::iMV8CommonInterface* CommonInterface() { return &common_; }
  mv8::iMV8ServerInterface* ServerInterface() { return &server_; }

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
    void MV8_STD GetErrorMessageFormat(mv8::tInterfaceError err, char* Buffer, int32_t MaxLen) override;
    void MV8_STD GetLastErrorParams(mv8::tErrorParams* ErrorParams) override;
    uint32_t MV8_STD TimerPeriod() override;
    void MV8_STD TimerProc() override;
    mv8::tInterfaceError MV8_STD GetCardEventInfo(int32_t CashID, void* CardID,
                                                  mv8::tInterfaceEventInfo* EventInfo) override;
    mv8::tInterfaceError MV8_STD GetCardAddInfo(int32_t CashID, int32_t InfoType, void* CardID,
                                                void** AddInfo) override;
    mv8::tInterfaceError MV8_STD SetCardAddInfo(int32_t CashID, int32_t InfoType, void* CardID,
                                                void* AddInfo) override;
    mv8::tInterfaceError MV8_STD OnDoOperation(mv8::tInterfaceOpInfo* OpInfo, mv8::HostBool* Allow) override;
    void MV8_STD OnError(mv8::tInterfaceOnErrorInfo* ErrorInfo) override;
    void MV8_STD GetInterfaceInfo(int32_t param, mv8::pHostString Info) override;
    mv8::tInterfaceError MV8_STD SetInterfaceInfo(int32_t param, void* Info) override;
  };
  struct ServerFacet : Facet<mv8::iMV8ServerInterface> {
    using Facet::Facet;
    mv8::tInterfaceError MV8_STD CloseCashShift(mv8::tInterfaceCashShiftInfo* CashShiftInfo) override;
    mv8::tInterfaceError MV8_STD CloseCommonShift(mv8::tInterfaceCommonShiftInfo* CommonShiftInfo) override;
    mv8::tInterfaceError MV8_STD PayTransaction(mv8::tInterfacePayTransaction* PayTransInfo) override;
    mv8::tInterfaceError MV8_STD CheckTransaction(mv8::tInterfaceCheckInfo* CheckInfo) override;
    void MV8_STD OnSaveObject(void* Obj) override;
    mv8::tInterfaceError MV8_STD OnPrintDocument(mv8::tInterfacePrintInfo* PrintInfo) override;
  };

  tInterfaceClass class_;
  HostInterfaces served_;
  std::atomic<int32_t> refCount_{0};
  bool findable_ = true;
  Facet<mv8::iMV8CommonInterface> common_{this};
  ServerFacet server_{this};
};

// The text of len bytes at Buffer; empty for len <= 0.
std::string GetBufferString(const char* Buffer, int32_t len);

// Version negotiation.
mv8::tInterfaceError Init(mv8::iMV8InterfaceCallBack* CallBack, int32_t* ProtocolVersion,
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
mv8::iMV8InterfaceCallBack* StoredCallBack();  // no reference taken
void StoreCallBack(mv8::iMV8InterfaceCallBack* c);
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
