/*
 * Plays the host's side of the interface: each table method logs the call it receives, then gives
 * the answer a test has scripted. A call passes through enter, which logs and numbers it and picks
 * up a matching fault or hold, then raiseIfFaulted, which may block or raise, and last complete,
 * which writes the result into the log entry. Tests set scripts, faults and holds before the calls
 * they should affect, and read the log as copies. One mutex guards log, scripts, faults, hold
 * settings and string blocks; it is free while a call blocks, raises or does file work, so other
 * threads can go on.
 */
#include "hostcallback.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>
#include <type_traits>

namespace hoststub {

namespace {

// Indexed by the numeric value of Op, so the order must follow the enum; a name out of place would
// mislabel calls in the log.
const char* const kOpNames[kSlotCount] = {
    "QueryInterface",
    "AddRef",
    "Release",
    "GetIntSysParameter",
    "GetStrSysParameter",
    "GetIntOwnParameter",
    "GetStrOwnParameter",
    "GetOrdObjectProperty",
    "GetInt64ObjectProperty",
    "GetStrObjectProperty",
    "GetObjInterface",
    "FindRefItem",
    "RefItemCount",
    "RefItemByNumber",
    "GetFilteredObject",
    "FindCheckItem",
    "CheckItemCount",
    "CheckItemByNumber",
    "CurrentVisit",
    "CurrentOrder",
    "NewEvent",
    "AllocateString",
    "StringLength",
};

// Turns one argument into the 32-bit word kept in the log. Pointers need the detour through
// uintptr_t, since static_cast cannot turn a pointer into a number.
template <class T>
uint32_t word(T v) {
  if constexpr (std::is_pointer_v<T>)
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(v));
  else
    return static_cast<uint32_t>(v);
}

// One word per argument, in the order given. A 64-bit property value takes one word too, as its
// pointer is passed and not the value.
template <class... T>
std::vector<uint32_t> rawArgs(T... v) {
  return {word(v)...};
}

std::string orEmpty(const char* s) { return s ? s : ""; }

std::string guidText(const GUID* g) {
  if (!g) return "(null)";
  // The text takes 38 characters, 32 digits, 4 hyphens and 2 braces, so 40 bytes hold it with its
  // terminator.
  char text[40];
  std::snprintf(text, sizeof text, "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g->Data1, g->Data2,
                g->Data3, g->Data4[0], g->Data4[1], g->Data4[2], g->Data4[3], g->Data4[4], g->Data4[5],
                g->Data4[6], g->Data4[7]);
  return text;
}

// For the operations listed here enter stores a null sender and the description leaves the sender
// out. A new operation counts as having a sender unless it is added to the list.
bool hasSender(Op op) {
  switch (op) {
    case Op::QueryInterface:
    case Op::AddRef:
    case Op::Release:
    case Op::GetFilteredObject:
    case Op::CurrentVisit:
    case Op::CurrentOrder:
    case Op::AllocateString:
    case Op::StringLength:
      return false;
    default:
      return true;
  }
}

}  // namespace

// Makes control characters visible in a log line: a tab becomes \x09 and a quote gets a backslash.
// Bytes from 0x80 up pass through unchanged, in whatever code page they came.
std::string quoted(const std::string& bytes) {
  std::string out = "\"";
  // The unsigned type matters: as a signed char, a byte such as 0xE4 would be negative and fall
  // under the control character test.
  for (unsigned char c : bytes) {
    if (c == '"') {
      out += "\\\"";
    } else if (c < 0x20 || c == 0x7F) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02X", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

const char* opName(Op op) {
  // The range check lets a value outside the enum, cast from a number, print as "?" instead of
  // reading past the table.
  const int i = static_cast<int>(op);
  return i >= 0 && i < kSlotCount ? kOpNames[i] : "?";
}

namespace {

// The operations whose answers come from scripts. GetIntOwnParameter is left out because it goes
// through idle and has no value to report.
bool readsParameter(Op op) {
  return op == Op::GetIntSysParameter || op == Op::GetStrSysParameter || op == Op::GetStrOwnParameter;
}

std::string describeArguments(const Call& c) {
  const Op op = c.op;
  char buf[160];
  std::string out = opName(op);
  if (hasSender(op)) {
    std::snprintf(buf, sizeof buf, " sender=%p", c.sender);
    out += buf;
  }
  switch (op) {
    case Op::GetIntSysParameter:
    case Op::GetStrSysParameter:
      std::snprintf(buf, sizeof buf, " cash=%ld name=", static_cast<long>(c.cash));
      // The name is appended outside the buffer, so its length is not bound by the 160 bytes.
      out += buf + quoted(c.name);
      break;
    case Op::GetStrOwnParameter:
      std::snprintf(buf, sizeof buf, " number=%ld", static_cast<long>(c.number));
      out += buf;
      break;
    case Op::AllocateString:
      std::snprintf(buf, sizeof buf, " variable=%p length=%ld", static_cast<void*>(c.variable),
                    static_cast<long>(c.length));
      out += buf;
      break;
    case Op::QueryInterface:
      out += " iid=" + c.name;
      break;
    case Op::AddRef:
    case Op::Release:
      break;
    default:
      // Operations without a layout of their own show their raw words, for example
      // args=0x00000001,0x0000000A.
      out += " args=";
      for (size_t i = 0; i < c.args.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%s0x%08lX", i ? "," : "", static_cast<unsigned long>(c.args[i]));
        out += buf;
      }
  }
  // The buffer size the caller offered, noted on entry, as the answer later overwrites the
  // caller's variable.
  if (op == Op::GetStrSysParameter || op == Op::GetStrOwnParameter) {
    std::snprintf(buf, sizeof buf, " offered=%ld", static_cast<long>(c.offered));
    out += buf;
  }
  return out;
}

// Formats the result half of a log line. With maskText a delivered text prints as ***, while its
// length stays visible.
std::string describeAnswer(const Call& c, bool maskText) {
  const Op op = c.op;
  char buf[160];
  std::string out;
  switch (op) {
    case Op::AddRef:
    case Op::Release:
    case Op::QueryInterface:
      std::snprintf(buf, sizeof buf, " -> 0x%08lX count=%lu", static_cast<unsigned long>(c.eax), c.refCount);
      return out + buf;
    case Op::AllocateString:
      std::snprintf(buf, sizeof buf, " -> %p", c.allocated);
      return out + buf;
    default:
      break;
  }
  std::snprintf(buf, sizeof buf, " -> 0x%08lX", static_cast<unsigned long>(c.eax));
  out += buf;
  if (readsParameter(op)) {
    // Only the low byte decides, as for a one-byte boolean: 0x00000100 prints as false and
    // 0xFFFFFF01 as true.
    out += (c.eax & 0xFF) ? " (true)" : " (false)";
    if (c.reported) {
      std::snprintf(buf, sizeof buf, op == Op::GetIntSysParameter ? " value=%ld" : " length=%ld",
                    static_cast<long>(*c.reported));
      out += buf;
    }
    if (op != Op::GetIntSysParameter && c.reported)
      out += " text=" + (maskText ? "***" : quoted(c.delivered));
  }
  return out;
}

}  // namespace

// A faulted call normally does not get as far as complete, so its result fields hold nothing worth
// printing.
std::string Call::describe(bool maskText) const {
  return describeArguments(*this) + (faulted ? " -> raised" : describeAnswer(*this, maskText));
}

// A fault taken out of the table for one call: plain data, so nothing needs
// destroying when the exception leaves this frame by a long jump.
struct HostCallback::PendingFault {
  bool active = false;
  Fault::Kind kind = Fault::Kind::Raise;
  DWORD code = 0;
  DWORD flags = 0;
  DWORD count = 0;
  ULONG_PTR params[EXCEPTION_MAXIMUM_PARAMETERS] = {};
};

struct HostCallback::Entry {
  // Position of the call in calls_. An index outlives the reallocation that another thread's call
  // may cause, which a pointer would not.
  size_t index;
  PendingFault fault;
  HANDLE holdUntil = nullptr;  // set: signal heldArrived_, then wait for this
  HANDLE arrived = nullptr;
};

HostCallback::HostCallback()
    : heldArrived_(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
      heldReleased_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
HostCallback::~HostCallback() = default;

// Logs the call before anything can raise, so a faulted or held call still shows up in the log.
// The fill function adds the fields special to the operation and runs before the lock is taken.
template <class Fill>
HostCallback::Entry HostCallback::enter(Op op, const void* sender, std::vector<uint32_t>&& args, Fill fill) {
  Call call;
  call.op = op;
  call.thread = GetCurrentThreadId();
  call.sender = hasSender(op) ? sender : nullptr;
  call.args = std::move(args);
  fill(call);
  const int slot = static_cast<int>(op);
  // Number, fault, hold and log position are settled under one lock, so the calls of an operation
  // stand in the log in the order of their numbers.
  std::lock_guard lock(mutex_);
  Entry e{calls_.size(), {}};
  const int n = ++callCounts_[slot];
  // Numbers start at 1 for each operation. A fault with onCall 0 hits each call, one with onCall 3
  // just the third.
  if (const auto& f = faults_[slot]; f && (f->onCall == 0 || f->onCall == n)) {
    e.fault.active = true;
    e.fault.kind = f->kind;
    e.fault.code = f->code;
    e.fault.flags = f->flags;
    // The fixed array takes at most EXCEPTION_MAXIMUM_PARAMETERS values, the limit of
    // RaiseException; further ones are dropped.
    e.fault.count = std::min<DWORD>(f->params.size(), EXCEPTION_MAXIMUM_PARAMETERS);
    std::copy_n(f->params.begin(), e.fault.count, e.fault.params);
    call.faulted = true;
  }
  // A heldCall_ of 0 means that no hold is set, which works because call numbers start at 1.
  if (heldCall_ != 0 && heldOp_ == op && heldCall_ == n) {
    e.holdUntil = heldReleased_.get();
    e.arrived = heldArrived_.get();
  }
  calls_.push_back(std::move(call));
  return e;
}

HostCallback::Entry HostCallback::enter(Op op, const void* sender, std::vector<uint32_t>&& args) {
  return enter(op, sender, std::move(args), [](Call&) {});
}

// Runs with no lock held and no object alive in its frame: a handler in the
// plug-in may unwind past it with a long jump.
__attribute__((noinline)) void HostCallback::raiseIfFaulted(const Entry& e) {
  // The hold comes before the fault, so a call that has both waits first and raises once released.
  // Arrival is signalled before the wait, or the test would never learn that the call is here.
  if (e.holdUntil) {
    SetEvent(e.arrived);
    WaitForSingleObject(e.holdUntil, INFINITE);
  }
  const PendingFault& f = e.fault;
  if (!f.active) return;
  if (f.kind == Fault::Kind::AccessViolation) {
    // The volatile address keeps the compiler from seeing a constant bad pointer and dropping or
    // changing the write. Windows keeps the lowest addresses unmapped, so the write faults.
    volatile uintptr_t address = 0x10;
    *reinterpret_cast<volatile int*>(address) = 0;
    return;
  }
  RaiseException(f.code, f.flags, f.count, f.count ? f.params : nullptr);
}

// Each script keeps its own position, and its last answer repeats: with two answers the calls get
// the first, the second, the second and so on. A missing or empty script yields none().
template <class Answer>
Answer HostCallback::nextAnswer(Scripts<Answer>& scripts, int32_t key, const std::string& name) {
  std::lock_guard lock(mutex_);
  auto it = scripts.find({key, name});
  if (it == scripts.end() || it->second.first.empty()) return Answer::none();
  auto& [script, next] = it->second;
  return script[std::min(next++, script.size() - 1)];
}

uint32_t HostCallback::boolEax(bool result) const {
  std::lock_guard lock(mutex_);
  return result ? trueEax_ : falseEax_;
}

// Takes the lock anew and looks the entry up by index, since other threads may have logged calls
// in between. The fill function runs under the lock and must not lock mutex_ itself.
template <class Fill>
uint32_t HostCallback::complete(const Entry& e, uint32_t eax, Fill fill) {
  std::lock_guard lock(mutex_);
  Call& c = calls_[e.index];
  c.eax = eax;
  fill(c);
  return eax;
}

uint32_t HostCallback::complete(const Entry& e, uint32_t eax) {
  return complete(e, eax, [](Call&) {});
}

// Without a scripted value the caller's variable stays untouched. The boolean result is
// independent of it, so a test can script true without a value or false with one.
uint32_t HostCallback::answerInt(const Entry& e, const IntAnswer& answer, int32_t* value) {
  if (answer.value) *value = *answer.value;
  // boolEax runs as an argument, so its lock is released again before complete takes the same
  // mutex.
  return complete(e, boolEax(answer.result), [&](Call& c) { c.reported = answer.value; });
}

// Reports the scripted length, or else the size of the bytes, and copies only as far as the
// offered size allows. With "abc" and 10 offered it copies 3; with 2 offered it reports 3 and
// copies nothing, or 2 bytes when copyWhenTooLong is set. No terminating zero is added.
uint32_t HostCallback::answerText(const Entry& e, const TextAnswer& answer, char* buffer, int32_t* length) {
  // An answer with neither bytes nor length leaves both the buffer and the length variable as the
  // caller set them.
  if (!answer.bytes && !answer.length) return complete(e, boolEax(answer.result));
  const int32_t offered = *length;
  const std::string bytes = answer.bytes.value_or("");
  // A scripted length may differ from the real size: 5 for "abc" reports 5, yet the copy stops at
  // the 3 bytes that exist.
  const int32_t reported = answer.length.value_or(static_cast<int32_t>(bytes.size()));
  size_t copied = 0;
  if (reported > 0 && reported <= offered)
    copied = std::min<size_t>(reported, bytes.size());
  else if (reported > offered && offered > 0 && answer.copyWhenTooLong)
    copied = std::min<size_t>(offered, bytes.size());
  if (copied) std::memcpy(buffer, bytes.data(), copied);
  *length = reported;
  return complete(e, boolEax(answer.result), [&](Call& c) {
    c.reported = reported;
    c.delivered = bytes.substr(0, copied);
  });
}

// Shared body of the operations that have no scripts: they are logged and can be held or made to
// raise, then answer false or 0. Their output variables are not written.
uint32_t HostCallback::idle(Op op, const void* sender, std::vector<uint32_t>&& args, bool boolean) {
  const Entry e = enter(op, sender, std::move(args));
  raiseIfFaulted(e);
  return complete(e, boolean ? boolEax(false) : 0);
}

// Replaces an earlier script for the same cash and name and starts it from its first answer.
void HostCallback::setIntSys(int32_t cash, const std::string& name, std::vector<IntAnswer> script) {
  std::lock_guard lock(mutex_);
  intSys_[{cash, name}] = {std::move(script), 0};
}

void HostCallback::setStrSys(int32_t cash, const std::string& name, std::vector<TextAnswer> script) {
  std::lock_guard lock(mutex_);
  strSys_[{cash, name}] = {std::move(script), 0};
}

void HostCallback::setStrOwn(int32_t number, std::vector<TextAnswer> script) {
  std::lock_guard lock(mutex_);
  // The empty name must match the one GetStrOwnParameter looks up, as own parameters are found by
  // number alone.
  strOwn_[{number, ""}] = {std::move(script), 0};
}

// Sets the whole EAX word returned for true and for false, so a test can also choose the bytes
// above the low one.
void HostCallback::setBoolEax(uint32_t trueEax, uint32_t falseEax) {
  std::lock_guard lock(mutex_);
  trueEax_ = trueEax;
  falseEax_ = falseEax;
}

// Replaces the operation's earlier fault. onCall counts from the operation's first call, not from
// here: after two calls, 3 means the next one.
void HostCallback::setFault(Op op, Fault fault) {
  std::lock_guard lock(mutex_);
  faults_[static_cast<int>(op)] = std::move(fault);
}

void HostCallback::clearFaults() {
  std::lock_guard lock(mutex_);
  for (auto& f : faults_) f.reset();
}

// Arms a single hold, replacing an earlier one. Both events are reset under the lock that enter
// takes, so a call cannot pick up the new hold with stale signals.
void HostCallback::holdCall(Op op, int onCall) {
  std::lock_guard lock(mutex_);
  ResetEvent(heldArrived_.get());
  ResetEvent(heldReleased_.get());
  heldOp_ = op;
  heldCall_ = onCall;
}

// Gives false when the time runs out. The event is manual-reset, so the answer stays true until
// holdCall arms the next hold.
bool HostCallback::waitForHeldCall(DWORD timeoutMs) const {
  return WaitForSingleObject(heldArrived_.get(), timeoutMs) == WAIT_OBJECT_0;
}

// Must be called for each hold that is reached, since the held thread waits without limit. A
// release given before the call arrives lets it pass straight through.
void HostCallback::releaseHeldCall() { SetEvent(heldReleased_.get()); }

void HostCallback::recordReleasesIn(const std::string& path) {
  std::lock_guard lock(mutex_);
  releaseRecord_ = path;
}

// With lockRefs_ set, counting also needs hostLock_, so a thread that holds this lock blocks
// AddRef and Release. mutex_ is not held here, which keeps the log readable meanwhile.
ULONG HostCallback::countReference(int delta) {
  std::unique_lock host(hostLock_, std::defer_lock);
  if (lockRefs_) host.lock();
  return refs_ += delta;
}

std::vector<Call> HostCallback::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<Call> HostCallback::callsOf(Op op) const {
  std::lock_guard lock(mutex_);
  std::vector<Call> out;
  std::copy_if(calls_.begin(), calls_.end(), std::back_inserter(out),
               [op](const Call& c) { return c.op == op; });
  return out;
}

// Call it while no host call is under way, because complete finds its entry by index. The call
// numbers go on counting, so onCall is not affected.
void HostCallback::clearCalls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

std::vector<HostStringBlock> HostCallback::hostStrings() const {
  std::lock_guard lock(mutex_);
  std::vector<HostStringBlock> out;
  for (const Block& b : blocks_) {
    // The guard bytes begin right behind the string's own bytes. One that no longer holds the fill
    // value shows that something wrote past the end.
    const uint8_t* guard = b.data.get() + b.length;
    out.push_back({b.data.get(), b.length, std::string(reinterpret_cast<const char*>(b.data.get()), b.length),
                   std::all_of(guard, guard + kGuardBytes, [](uint8_t c) { return c == kFillByte; })});
  }
  return out;
}

// Finds a block by its exact start address; a pointer into the middle of a string gives nothing.
// The loop runs over copies, so moving one out leaves the stored block alone.
std::optional<HostStringBlock> HostCallback::hostString(mv8::HostString address) const {
  for (HostStringBlock& b : hostStrings())
    if (b.address == address) return std::move(b);
  return std::nullopt;
}

// --- the table ---

HRESULT MV8_STD HostCallback::QueryInterface(const GUID* iid, void** obj) {
  const Entry e =
      enter(Op::QueryInterface, nullptr, rawArgs(iid, obj), [&](Call& c) { c.name = guidText(iid); });
  raiseIfFaulted(e);
  // Only IID_IInterface is answered, and only then does the count rise; a null or other iid gets
  // E_NOINTERFACE and a null object.
  const bool known = iid && IsEqualGUID(*iid, mv8::IID_IInterface);
  if (obj) *obj = known ? this : nullptr;
  const ULONG count = known ? ++refs_ : refs_.load();
  return complete(e, known ? S_OK : E_NOINTERFACE, [&](Call& c) { c.refCount = count; });
}

ULONG MV8_STD HostCallback::AddRef() {
  const Entry e = enter(Op::AddRef, nullptr, {});
  raiseIfFaulted(e);
  const ULONG count = countReference(1);
  return complete(e, count, [&](Call& c) { c.refCount = count; });
}

ULONG MV8_STD HostCallback::Release() {
  const Entry e = enter(Op::Release, nullptr, {});
  raiseIfFaulted(e);
  // Count only: the test owns the object.
  const ULONG count = countReference(-1);
  std::string record;
  {
    // The path is copied so that the file is written without the lock.
    std::lock_guard lock(mutex_);
    record = releaseRecord_;
  }
  if (!record.empty()) {
    // Append access puts each line at the end of the file, and the sharing flags let others have
    // it open too. A file that cannot be opened is passed over and the release still counts.
    platform::UniqueHandle file(CreateFileA(record.c_str(), FILE_APPEND_DATA,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                            FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD written = 0;
    if (file) WriteFile(file.get(), "Release\n", 8, &written, nullptr);
  }
  return complete(e, count, [&](Call& c) { c.refCount = count; });
}

uint32_t MV8_STD HostCallback::GetIntSysParameter(Sender sender, int32_t CashID, const char* ParamName,
                                                  int32_t* Value) {
  const Entry e =
      enter(Op::GetIntSysParameter, sender, rawArgs(sender, CashID, ParamName, Value), [&](Call& c) {
        c.cash = CashID;
        // A null name is logged and looked up as an empty one.
        c.name = orEmpty(ParamName);
      });
  raiseIfFaulted(e);
  return answerInt(e, nextAnswer(intSys_, CashID, orEmpty(ParamName)), Value);
}

uint32_t MV8_STD HostCallback::GetStrSysParameter(Sender sender, int32_t CashID, const char* ParamName,
                                                  char* Buffer, int32_t* BufLen) {
  const Entry e =
      enter(Op::GetStrSysParameter, sender, rawArgs(sender, CashID, ParamName, Buffer, BufLen), [&](Call& c) {
        c.cash = CashID;
        c.name = orEmpty(ParamName);
        // Read before the answer replaces it, so BufLen must point to a valid number even when the
        // call is going to raise.
        c.offered = *BufLen;
      });
  raiseIfFaulted(e);
  return answerText(e, nextAnswer(strSys_, CashID, orEmpty(ParamName)), Buffer, BufLen);
}

uint32_t MV8_STD HostCallback::GetIntOwnParameter(Sender sender, int32_t ParamNo, int32_t* Value) {
  return idle(Op::GetIntOwnParameter, sender, rawArgs(sender, ParamNo, Value), true);
}

uint32_t MV8_STD HostCallback::GetStrOwnParameter(Sender sender, int32_t ParamNo, char* Buffer,
                                                  int32_t* BufLen) {
  const Entry e =
      enter(Op::GetStrOwnParameter, sender, rawArgs(sender, ParamNo, Buffer, BufLen), [&](Call& c) {
        c.number = ParamNo;
        c.offered = *BufLen;
      });
  raiseIfFaulted(e);
  return answerText(e, nextAnswer(strOwn_, ParamNo, ""), Buffer, BufLen);
}

uint32_t MV8_STD HostCallback::GetOrdObjectProperty(Sender sender, void* obj, const char* name,
                                                    int32_t* value) {
  return idle(Op::GetOrdObjectProperty, sender, rawArgs(sender, obj, name, value), true);
}

uint32_t MV8_STD HostCallback::GetInt64ObjectProperty(Sender sender, void* obj, const char* name,
                                                      int64_t* value) {
  return idle(Op::GetInt64ObjectProperty, sender, rawArgs(sender, obj, name, value), true);
}

uint32_t MV8_STD HostCallback::GetStrObjectProperty(Sender sender, void* obj, const char* name, char* Buffer,
                                                    int32_t* BufLen) {
  return idle(Op::GetStrObjectProperty, sender, rawArgs(sender, obj, name, Buffer, BufLen), true);
}

// The log lists iid before intf, unlike the parameter list; tests that read args must go by the
// logged order.
uint32_t MV8_REG HostCallback::GetObjInterface(Sender sender, void* obj, void** intf, const GUID* iid) {
  return idle(Op::GetObjInterface, sender, rawArgs(sender, obj, iid, intf), true);
}

void* MV8_STD HostCallback::FindRefItem(Sender sender, int32_t a, int32_t b) {
  // The 0 from idle becomes a null pointer, meaning that no item was found.
  return reinterpret_cast<void*>(idle(Op::FindRefItem, sender, rawArgs(sender, a, b), false));
}

int32_t MV8_STD HostCallback::RefItemCount(Sender sender, int32_t a) {
  return idle(Op::RefItemCount, sender, rawArgs(sender, a), false);
}

void* MV8_STD HostCallback::RefItemByNumber(Sender sender, int32_t a, int32_t b) {
  return reinterpret_cast<void*>(idle(Op::RefItemByNumber, sender, rawArgs(sender, a, b), false));
}

int32_t MV8_REG HostCallback::GetFilteredObject(int32_t filterKind, int32_t a) {
  return idle(Op::GetFilteredObject, nullptr, rawArgs(filterKind, a), false);
}

void* MV8_STD HostCallback::FindCheckItem(Sender sender, void* check, int32_t a) {
  return reinterpret_cast<void*>(idle(Op::FindCheckItem, sender, rawArgs(sender, check, a), false));
}

int32_t MV8_STD HostCallback::CheckItemCount(Sender sender, void* check) {
  return idle(Op::CheckItemCount, sender, rawArgs(sender, check), false);
}

void* MV8_STD HostCallback::CheckItemByNumber(Sender sender, void* check, int32_t a) {
  return reinterpret_cast<void*>(idle(Op::CheckItemByNumber, sender, rawArgs(sender, check, a), false));
}

void* MV8_REG HostCallback::CurrentVisit(int32_t a) {
  return reinterpret_cast<void*>(idle(Op::CurrentVisit, nullptr, rawArgs(a), false));
}

void* MV8_REG HostCallback::CurrentOrder(int32_t a) {
  return reinterpret_cast<void*>(idle(Op::CurrentOrder, nullptr, rawArgs(a), false));
}

// The logged order is sender, a, p, b, c and differs from the parameter list.
uint32_t MV8_REG HostCallback::NewEvent(Sender sender, int32_t a, int32_t c, int32_t b, void* p) {
  return idle(Op::NewEvent, sender, rawArgs(sender, a, p, b, c), true);
}

// Hands out a block that this object goes on owning through blocks_, so the caller must not free
// it. The previous value of the variable is overwritten without being looked at.
void MV8_REG HostCallback::AllocateString(mv8::pHostString var, int32_t len) {
  const Entry e = enter(Op::AllocateString, nullptr, rawArgs(var, len), [&](Call& c) {
    c.variable = var;
    c.length = len;
  });
  raiseIfFaulted(e);
  // A negative length counts as 0 and still gets a block with guard bytes, while the log keeps the
  // length as asked.
  const int32_t size = std::max<int32_t>(len, 0);
  uint8_t* data = new (std::nothrow) uint8_t[size_t(size) + kGuardBytes];
  // When memory runs out no block is stored, and the caller's variable and the log both get null.
  if (data) {
    std::memset(data, kFillByte, size_t(size) + kGuardBytes);
    std::lock_guard lock(mutex_);
    blocks_.push_back({std::unique_ptr<uint8_t[]>(data), size});
  }
  *var = data;
  complete(e, 0, [&](Call& c) { c.allocated = data; });
}

int32_t MV8_REG HostCallback::StringLength(void* str) {
  const Entry e = enter(Op::StringLength, nullptr, rawArgs(str));
  raiseIfFaulted(e);
  // Answers from the stored blocks instead of scanning for a zero, so embedded zeros count. Null
  // or an address not handed out by AllocateString gives 0.
  const auto block = hostString(str);
  return complete(e, block ? block->length : 0);
}

}  // namespace hoststub
