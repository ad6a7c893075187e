#include "framework/intfcom.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "framework/selfname.h"
#include "platform/exceptions.h"
#include "platform/seh.h"

namespace intfcom {

using namespace mv8;
using platform::guardHost;
using platform::hostBoundary;

namespace {

// Set by DllMain when the process ends with the module loaded: the host's
// other threads are gone then, and a call into the host could hang its exit.
std::atomic<bool> processEnding{false};

const tInterfaceClassInfo baseClass;

// A counted reference to a host interface. Releasing it calls the host, so a
// host exception in that release propagates, except during unwinding.
template <class T>
class HostRef {
 public:
  HostRef() = default;
  static HostRef addRef(T* p) {
    if (p) guardHost([&] { p->AddRef(); });
    return HostRef(p);
  }
  HostRef(HostRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  HostRef& operator=(HostRef&&) = delete;
  ~HostRef() noexcept(false) {
    if (!p_ || processEnding) return;
    T* p = std::exchange(p_, nullptr);
    if (std::uncaught_exceptions() > unwinding_) {
      try {
        guardHost([&] { p->Release(); });
      } catch (...) {
      }
    } else {
      guardHost([&] { p->Release(); });
    }
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit HostRef(T* p) : p_(p) {}
  T* p_ = nullptr;
  int unwinding_ = std::uncaught_exceptions();
};
using CallBackRef = HostRef<iMV8InterfaceCallBack>;

// The stored callback as its readers hold it: copies are counted here, not
// by the host, so a reader takes one under the lock and asks the host
// outside it. The host's Release runs when the last copy goes.
class CallBackHolder {
 public:
  CallBackHolder() = default;
  // Takes the host's reference on c (none for null).
  static CallBackHolder take(iMV8InterfaceCallBack* c) {
    CallBackHolder h;
    if (c) h.shared_ = new Shared{CallBackRef::addRef(c)};
    return h;
  }
  CallBackHolder(const CallBackHolder& o) noexcept : shared_(o.shared_) {
    if (shared_) ++shared_->copies;
  }
  CallBackHolder(CallBackHolder&& o) noexcept : shared_(std::exchange(o.shared_, nullptr)) {}
  CallBackHolder& operator=(const CallBackHolder&) = delete;
  CallBackHolder& operator=(CallBackHolder&&) = delete;
  ~CallBackHolder() noexcept(false) {
    if (shared_ && --shared_->copies == 0) delete shared_;
  }
  void swap(CallBackHolder& o) noexcept { std::swap(shared_, o.shared_); }
  iMV8InterfaceCallBack* get() const { return shared_ ? shared_->ref.get() : nullptr; }
  iMV8InterfaceCallBack* operator->() const { return get(); }
  explicit operator bool() const { return shared_ != nullptr; }

 private:
  struct Shared {
    CallBackRef ref;
    std::atomic<int> copies{1};
  };
  Shared* shared_ = nullptr;
};

// One lock for the registry and the stored callback. Never held while the
// host is asked anything, nor while a host reference is counted, nor around
// anything that may take the loader lock (module references, library loads,
// thread starts): a host thread inside a DllMain holds the loader lock and
// may release our last object, whose destructor needs this lock.
// Recursive: an object registers itself while the export holds the lock.
std::recursive_mutex moduleLock;
std::vector<tInterfaceCommon*> AllInterfaces;
CallBackHolder cb;

CallBackHolder currentCallBack() {
  std::lock_guard lock(moduleLock);
  return cb;
}

// Our own counted reference to one of our objects (no host involved).
struct ObjectRelease {
  void operator()(tInterfaceCommon* o) const { o->Release(); }
};
using ObjectRef = std::unique_ptr<tInterfaceCommon, ObjectRelease>;

// Registry operations; the caller holds moduleLock.
void unregisterLocked(tInterfaceCommon* o) {
  std::replace(AllInterfaces.begin(), AllInterfaces.end(), o, static_cast<tInterfaceCommon*>(nullptr));
}

std::size_t countLocked() {
  return AllInterfaces.size() - std::count(AllInterfaces.begin(), AllInterfaces.end(), nullptr);
}

// Empties the registry and takes the stored callback out, for its release
// once the lock is given back.
CallBackHolder clearLocked() {
  AllInterfaces.clear();
  AllInterfaces.shrink_to_fit();
  CallBackHolder old;
  old.swap(cb);
  return old;
}

void registerLocked(tInterfaceCommon* o) {
  auto free = std::find(AllInterfaces.begin(), AllInterfaces.end(), nullptr);
  if (free != AllInterfaces.end()) {
    *free = o;
    return;
  }
  std::size_t old = AllInterfaces.size();
  AllInterfaces.resize(old + 4, nullptr);
  AllInterfaces[old] = o;
}

// The first object of the number that is not being destroyed, with a
// reference taken on it. A dying object can still stand in an earlier slot
// than its successor until its destructor has unregistered it.
tInterfaceCommon* takeLiveLocked(int32_t number) {
  for (auto* o : AllInterfaces)
    if (o && o->Number == number && o->findable() && o->TryAddRef()) return o;
  return nullptr;
}

tInterfaceCommon* findLocked(int32_t number) {
  for (auto* o : AllInterfaces)
    if (o && o->Number == number && o->findable()) return o;
  return nullptr;
}

// The text protocol of the two string readers: the host first gets our
// 256-byte buffer; a longer answer gets a block of exactly that length.
template <class Ask>
std::string readHostText(const std::string& DefValue, Ask ask) {
  char buffer[256];
  int32_t buflen = sizeof buffer;
  if (!guardHost([&] { return ask(buffer, &buflen); })) return DefValue;
  if (buflen <= static_cast<int32_t>(sizeof buffer)) return GetBufferString(buffer, buflen);
  const int32_t size = buflen;
  std::unique_ptr<char[]> HeapBuf(new char[size]());
  if (!guardHost([&] { return ask(HeapBuf.get(), &buflen); })) return DefValue;
  return GetBufferString(HeapBuf.get(), std::min(buflen, size));
}

// The framework's finalization: the unload step once more when the module
// goes. When the process ends with it loaded, the host is left alone.
struct Finalization {
  ~Finalization() {
    if (processEnding) return;
    try {
      UnloadStep(false);
    } catch (...) {
    }
  }
} finalization;

}  // namespace

std::atomic<tInterfaceClass> InterfaceClass{&baseClass};
tInterfaceClass tInterfaceCommonClass() { return &baseClass; }

// ---- class level ----

void tInterfaceClassInfo::FillDLLInfo(tDLLInfo* DLLInfo) const {
  DLLInfo->DLLtype = InterfaceDLLType;
  int32_t version = InterfaceClass.load()->CurrentDLLVersion();
  if (version < 0 || version > 65535) throw platform::ERangeError();
  DLLInfo->DLLVersion = static_cast<uint16_t>(version);
}

tInterfaceCommon* tInterfaceClassInfo::NewInstance(int32_t aNumber) const {
  return new tInterfaceCommon(this, aNumber);
}

// ---- objects ----

tInterfaceCommon::tInterfaceCommon(tInterfaceClass cls, int32_t aNumber, HostInterfaces served)
    : Number(aNumber), class_(cls), served_(served) {
  std::lock_guard lock(moduleLock);
  registerLocked(this);
}

tInterfaceCommon::~tInterfaceCommon() {
  std::lock_guard lock(moduleLock);
  unregisterLocked(this);
}

bool tInterfaceCommon::Serves(const GUID& iid) const {
  if (IsEqualGUID(iid, IID_IInterface) || IsEqualGUID(iid, IID_iMV8CommonInterface)) return true;
  return served_ == HostInterfaces::CommonAndServer && IsEqualGUID(iid, IID_iMV8ServerInterface);
}

HRESULT tInterfaceCommon::QueryInterface(const GUID& iid, void** obj) {
  if (!Serves(iid)) {
    *obj = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  if (IsEqualGUID(iid, IID_iMV8ServerInterface))
    *obj = ServerInterface();
  else
    *obj = CommonInterface();
  return S_OK;
}

ULONG tInterfaceCommon::AddRef() { return ++refCount_; }

ULONG tInterfaceCommon::Release() {
  int32_t n = --refCount_;
  if (n == 0) delete this;
  return n;
}

bool tInterfaceCommon::TryAddRef() {
  int32_t n = refCount_.load();
  while (n > 0)
    if (refCount_.compare_exchange_weak(n, n + 1)) return true;
  return false;
}

void tInterfaceCommon::GetErrorMessageFormat(tInterfaceError err, char* Buffer, int32_t MaxLen) {
  static constexpr char format[] = "Exception \"%s\"";
  if (err != ierException) {
    if (Buffer) Buffer[0] = 0;
    return;
  }
  if (MaxLen < 0) throw platform::ERangeError();
  if (!Buffer) return;
  std::size_t n = std::min<std::size_t>(sizeof format - 1, static_cast<std::size_t>(MaxLen));
  std::memcpy(Buffer, format, n);
  Buffer[n] = 0;
}

void tInterfaceCommon::GetLastErrorParams(tErrorParams* ErrorParams) {
  if (!ErrorParams) return;
  for (std::size_t i = 0; i < kErrorParamCount; ++i) (*ErrorParams)[i] = LastErrorParams[i].c_str();
}

void tInterfaceCommon::GetInterfaceInfo(int32_t param, pHostString Info) {
  std::string text;
  switch (param) {
    case iiDLLVersion:
      text = std::to_string(class_->CurrentDLLVersion());
      break;
    case iiAbout:
      text = About();
      break;
    case iiProtocolVersion:
      text = std::to_string(class_->CurrentProtocolVersion());
      break;
    case iiDLLName:
      text = selfname::GetModuleSelfName();
      break;
    case iiLinkInfo:
      text = LinkInfo();
      break;
    case iiNumber:
      text = std::to_string(Number);
      break;
    default:
      break;
  }
  SetHostString(Info, text);
}

int32_t tInterfaceCommon::GetIntSysParameter(int32_t CashID, const char* ParamName, int32_t DefValue) {
  CallBackHolder c = currentCallBack();
  if (!c) return DefValue;
  int32_t value = 0;
  if (!guardHost([&] { return c->GetIntSysParameter(nullptr, CashID, ParamName, &value); })) return DefValue;
  return value;
}

std::string tInterfaceCommon::GetStrSysParameter(int32_t CashID, const char* ParamName,
                                                 const std::string& DefValue) {
  CallBackHolder c = currentCallBack();
  if (!c) return DefValue;
  return readHostText(DefValue, [&](char* buf, int32_t* len) {
    return c->GetStrSysParameter(nullptr, CashID, ParamName, buf, len) != 0;
  });
}

std::string tInterfaceCommon::GetStrOwnParameter(int32_t ParamNo, const std::string& DefValue) {
  CallBackHolder c = currentCallBack();
  if (!c) return DefValue;
  return readHostText(DefValue, [&](char* buf, int32_t* len) {
    return c->GetStrOwnParameter(CommonInterface(), ParamNo, buf, len) != 0;
  });
}

void tInterfaceCommon::SetHostString(pHostString str, const std::string& s) {
  if (s.empty()) return;
  CallBackHolder c = currentCallBack();
  if (!c) return;
  const int32_t len = static_cast<int32_t>(s.size());
  guardHost([&] { c->AllocateString(str, len); });
  std::memcpy(*str, s.data(), s.size());
}

std::string GetBufferString(const char* Buffer, int32_t len) {
  return len <= 0 ? std::string() : std::string(Buffer, static_cast<std::size_t>(len));
}

// ---- the host's views ----

template <class Iface>
HRESULT tInterfaceCommon::Facet<Iface>::QueryInterface(const GUID* iid, void** obj) {
  return hostBoundary([&]() -> HRESULT {
    if (!obj) return E_POINTER;
    if (!iid) {
      *obj = nullptr;
      return E_NOINTERFACE;
    }
    return owner->QueryInterface(*iid, obj);
  });
}
template <class Iface>
ULONG tInterfaceCommon::Facet<Iface>::AddRef() {
  return hostBoundary([&] { return owner->AddRef(); });
}
template <class Iface>
ULONG tInterfaceCommon::Facet<Iface>::Release() {
  return hostBoundary([&] { return owner->Release(); });
}
template <class Iface>
void tInterfaceCommon::Facet<Iface>::GetErrorMessageFormat(tInterfaceError err, char* Buffer,
                                                           int32_t MaxLen) {
  hostBoundary([&] { owner->GetErrorMessageFormat(err, Buffer, MaxLen); });
}
template <class Iface>
void tInterfaceCommon::Facet<Iface>::GetLastErrorParams(tErrorParams* ErrorParams) {
  hostBoundary([&] { owner->GetLastErrorParams(ErrorParams); });
}
template <class Iface>
uint32_t tInterfaceCommon::Facet<Iface>::TimerPeriod() {
  return hostBoundary([&] { return owner->TimerPeriod(); });
}
template <class Iface>
void tInterfaceCommon::Facet<Iface>::TimerProc() {
  hostBoundary([&] { owner->TimerProc(); });
}
template <class Iface>
tInterfaceError tInterfaceCommon::Facet<Iface>::GetCardEventInfo(int32_t CashID, void* CardID,
                                                                 tInterfaceEventInfo* EventInfo) {
  return hostBoundary([&] { return owner->GetCardEventInfo(CashID, CardID, EventInfo); });
}
template <class Iface>
tInterfaceError tInterfaceCommon::Facet<Iface>::GetCardAddInfo(int32_t CashID, int32_t InfoType, void* CardID,
                                                               void** AddInfo) {
  return hostBoundary([&] { return owner->GetCardAddInfo(CashID, InfoType, CardID, AddInfo); });
}
template <class Iface>
tInterfaceError tInterfaceCommon::Facet<Iface>::SetCardAddInfo(int32_t CashID, int32_t InfoType, void* CardID,
                                                               void* AddInfo) {
  return hostBoundary([&] { return owner->SetCardAddInfo(CashID, InfoType, CardID, AddInfo); });
}
template <class Iface>
tInterfaceError tInterfaceCommon::Facet<Iface>::OnDoOperation(tInterfaceOpInfo* OpInfo, HostBool* Allow) {
  return hostBoundary([&] { return owner->OnDoOperation(OpInfo, Allow); });
}
template <class Iface>
void tInterfaceCommon::Facet<Iface>::OnError(tInterfaceOnErrorInfo* ErrorInfo) {
  hostBoundary([&] { owner->OnError(ErrorInfo); });
}
template <class Iface>
void tInterfaceCommon::Facet<Iface>::GetInterfaceInfo(int32_t param, pHostString Info) {
  hostBoundary([&] { owner->GetInterfaceInfo(param, Info); });
}
template <class Iface>
tInterfaceError tInterfaceCommon::Facet<Iface>::SetInterfaceInfo(int32_t param, void* Info) {
  return hostBoundary([&] { return owner->SetInterfaceInfo(param, Info); });
}

template struct tInterfaceCommon::Facet<iMV8CommonInterface>;
template struct tInterfaceCommon::Facet<iMV8ServerInterface>;

tInterfaceError tInterfaceCommon::ServerFacet::CloseCashShift(tInterfaceCashShiftInfo* CashShiftInfo) {
  return hostBoundary([&] { return owner->CloseCashShift(CashShiftInfo); });
}
tInterfaceError tInterfaceCommon::ServerFacet::CloseCommonShift(tInterfaceCommonShiftInfo* CommonShiftInfo) {
  return hostBoundary([&] { return owner->CloseCommonShift(CommonShiftInfo); });
}
tInterfaceError tInterfaceCommon::ServerFacet::PayTransaction(tInterfacePayTransaction* PayTransInfo) {
  return hostBoundary([&] { return owner->PayTransaction(PayTransInfo); });
}
tInterfaceError tInterfaceCommon::ServerFacet::CheckTransaction(tInterfaceCheckInfo* CheckInfo) {
  return hostBoundary([&] { return owner->CheckTransaction(CheckInfo); });
}
void tInterfaceCommon::ServerFacet::OnSaveObject(void* Obj) {
  hostBoundary([&] { owner->OnSaveObject(Obj); });
}
tInterfaceError tInterfaceCommon::ServerFacet::OnPrintDocument(tInterfacePrintInfo* PrintInfo) {
  return hostBoundary([&] { return owner->OnPrintDocument(PrintInfo); });
}

// ---- version negotiation ----

void StoreCallBack(iMV8InterfaceCallBack* c) {
  CallBackHolder held = CallBackHolder::take(c);
  {
    std::lock_guard lock(moduleLock);
    held.swap(cb);
  }
  // held is the previous callback now, dropped outside the lock.
}

iMV8InterfaceCallBack* StoredCallBack() {
  std::lock_guard lock(moduleLock);
  return cb.get();
}

tInterfaceError Init(iMV8InterfaceCallBack* CallBack, int32_t* ProtocolVersion,
                     const std::string& MinMidServVersion, int32_t MinCheckDBVersion) {
  StoreCallBack(CallBack);
  tInterfaceClass cls = InterfaceClass.load();
  int32_t P = cls->CurrentProtocolVersion();
  if (P < *ProtocolVersion && P != 0) {
    *ProtocolVersion = P;
    return ierVersionNotSupported;
  }
  if (!MinMidServVersion.empty()) {
    std::string host = tInterfaceCommon::GetStrSysParameter(0, SysParMidServVersion, "");
    if (CompareVersions(host, MinMidServVersion) < 0) return ierMidServVersionTooLow;
  }
  if (MinCheckDBVersion > 0) {
    if (tInterfaceCommon::GetIntSysParameter(0, SysParCheckDBVersion, 0) < MinCheckDBVersion)
      return ierCheckDBVersionTooLow;
  }
  return ierOk;
}

int32_t CompareVersions(std::string s1, std::string s2) {
  while (s1 != s2) {
    if (s1.empty()) return -1;
    if (s2.empty()) return 1;
    std::string p1 = ExtractFirst(s1);
    std::string p2 = ExtractFirst(s2);
    if (int32_t r = CompareSimpleVer(p1, p2)) return r;
  }
  return 0;
}

std::string ExtractFirst(std::string& s) {
  auto dot = s.find('.');
  if (dot == std::string::npos) return std::exchange(s, std::string());
  std::string part = s.substr(0, dot);
  s.erase(0, dot + 1);
  auto blank = [](unsigned char c) { return c <= 32; };
  auto b = std::find_if_not(part.begin(), part.end(), blank);
  auto e = std::find_if_not(part.rbegin(), part.rend(), blank).base();
  return b < e ? std::string(b, e) : std::string();
}

namespace {
bool CharInSet(unsigned char c, const char* set) { return c != 0 && std::strchr(set, c) != nullptr; }

// The leading digits as a checked 32-bit number, and the rest.
int32_t splitVersionPart(const std::string& part, std::string& suffix) {
  int32_t number = 0;
  std::size_t i = 0;
  for (; i < part.size() && CharInSet(static_cast<unsigned char>(part[i]), "0123456789"); ++i) {
    if (__builtin_mul_overflow(number, 10, &number) || __builtin_add_overflow(number, part[i] - '0', &number))
      throw platform::EIntOverflow();
  }
  suffix = part.substr(i);
  return number;
}
}  // namespace

int32_t CompareSimpleVer(const std::string& s1, const std::string& s2) {
  std::string x1, x2;
  int32_t n1 = splitVersionPart(s1, x1);
  int32_t n2 = splitVersionPart(s2, x2);
  if (n1 < n2) return -1;
  if (n1 > n2) return 1;
  std::size_t common = std::min(x1.size(), x2.size());
  for (std::size_t i = 0; i < common; ++i)
    if (x1[i] != x2[i]) return static_cast<unsigned char>(x1[i]) - static_cast<unsigned char>(x2[i]);
  return static_cast<int32_t>(x1.size()) - static_cast<int32_t>(x2.size());
}

// ---- registry access ----

namespace registry {
std::size_t Length() {
  std::lock_guard lock(moduleLock);
  return AllInterfaces.size();
}
std::size_t Count() {
  std::lock_guard lock(moduleLock);
  return countLocked();
}
tInterfaceCommon* Slot(std::size_t i) {
  std::lock_guard lock(moduleLock);
  return i < AllInterfaces.size() ? AllInterfaces[i] : nullptr;
}
tInterfaceCommon* Find(int32_t number) {
  std::lock_guard lock(moduleLock);
  return findLocked(number);
}
}  // namespace registry

void UnloadStep(bool mayWait) {
  CallBackHolder dropped;  // released after the lock
  std::unique_lock lock(moduleLock, std::defer_lock);
  if (mayWait)
    lock.lock();
  else if (!lock.try_lock())
    return;
  clearLocked().swap(dropped);
}

void ForgetHostAtProcessEnd() { processEnding = true; }

namespace {
// DONEDLL: counting and clearing under one taking of the lock, so that no
// object registered meanwhile is dropped uncounted; the module reference is
// taken once the lock is given back (it takes the loader lock). The host
// frees the library only after DONEDLL returns, so pinning before returning
// is in time for every object counted. One registered after the clear is
// still in the registry, for the next DONEDLL.
void doneDll() {
  CallBackHolder dropped;  // released after the lock
  bool objectsLive = false;
  {
    std::lock_guard lock(moduleLock);
    objectsLive = countLocked() > 0;
    clearLocked().swap(dropped);
  }
  // The host may unload us after this call while it still holds objects of
  // ours, and their next call would run unmapped code; a worker that still
  // ends needs the module too. Only the objects' owners can tell when that is
  // over, so the module stays loaded until the process ends.
  if (objectsLive) selfname::KeepModuleLoaded();
}
}  // namespace

// ---- the interface requests ----

namespace {

// The CheckDB version below which the host's database cannot serve a server
// interface; the client interface makes no such check.
constexpr int32_t kServerMinCheckDBVersion = 89;
constexpr int32_t kClientMinCheckDBVersion = 0;

template <class Intf>
tInterfaceError requestInterface(int32_t* Version, iMV8InterfaceCallBack* CallBacks, int32_t Number,
                                 Intf** Out, const GUID& iid, int32_t MinCheckDBVersion) {
  CallBackRef held = CallBackRef::addRef(CallBacks);
  tInterfaceClass cls = InterfaceClass.load();
  tInterfaceError result = Init(CallBacks, Version, cls->MinMidServVersion(), MinCheckDBVersion);
  if (result != ierOk) return result;

  // Finding the number's object and registering a new one happen under one
  // lock, and an object being destroyed (count 0) is never handed out.
  ObjectRef obj;
  bool created = false;
  {
    std::lock_guard lock(moduleLock);
    if (tInterfaceCommon* found = takeLiveLocked(Number)) {
      obj.reset(found);
    } else {
      obj.reset(cls->Create(Number));
      obj->AddRef();
      created = true;
    }
  }

  void* handed = nullptr;
  if (obj->QueryInterface(iid, &handed) != S_OK) throw platform::Exception("Interface not supported");
  IInterface* previous = *Out;
  *Out = static_cast<Intf*>(handed);
  if (previous) guardHost([&] { previous->Release(); });
  if (!created) return ierOk;

  result = obj->Initialize();
  if (result != ierOk) {
    // Out of the lookup at once: a request that took the object meanwhile
    // keeps it, but the number's next request makes a new one.
    {
      std::lock_guard lock(moduleLock);
      obj->closeLookup();
    }
    *Out = nullptr;
    obj->Release();  // the reference the host's variable held
  }
  return result;
}

}  // namespace
}  // namespace intfcom

using namespace intfcom;

extern "C" {

mv8::HostBool MV8_REG INITDLL(uint32_t, void*, int32_t TypeNeeded, int32_t* error, mv8::tDLLInfo* DLLInfo,
                              uint16_t) {
  return hostBoundary([&]() -> mv8::HostBool {
    if (TypeNeeded != InterfaceDLLType && TypeNeeded != 0) {
      *error = deInvalidType;
      return 0;
    }
    InterfaceClass.load()->FillDLLInfo(DLLInfo);
    return 1;
  });
}

void MV8_REG DONEDLL() { hostBoundary(doneDll); }

mv8::tInterfaceError MV8_STD GetMV8ServerInterface(int32_t* Version, mv8::iMV8InterfaceCallBack* CallBacks,
                                                   int32_t Number, mv8::iMV8ServerInterface** Intf) {
  return hostBoundary([&] {
    return requestInterface(Version, CallBacks, Number, Intf, IID_iMV8ServerInterface,
                            kServerMinCheckDBVersion);
  });
}

mv8::tInterfaceError MV8_STD GetMV8ClientInterface(int32_t* Version, mv8::iMV8InterfaceCallBack* CallBacks,
                                                   int32_t Number, mv8::iMV8ClientInterface** Intf) {
  return hostBoundary([&] {
    return requestInterface(Version, CallBacks, Number, Intf, IID_iMV8ClientInterface,
                            kClientMinCheckDBVersion);
  });
}
}
