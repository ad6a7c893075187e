#pragma once
// The host stand-in's callback: the host's 23-slot callback table with the
// host's calling conventions, answering from a table that the test sets,
// recording every call in order, and able to fail any operation with a
// structured exception.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/mv8intf.h"
#include "platform/handle.h"

namespace hoststub {

// The operations of the callback table; the value is the slot number.
enum class Op : int {
  QueryInterface,
  AddRef,
  Release,
  GetIntSysParameter,
  GetStrSysParameter,
  GetIntOwnParameter,
  GetStrOwnParameter,
  GetOrdObjectProperty,
  GetInt64ObjectProperty,
  GetStrObjectProperty,
  GetObjInterface,
  FindRefItem,
  RefItemCount,
  RefItemByNumber,
  GetFilteredObject,
  FindCheckItem,
  CheckItemCount,
  CheckItemByNumber,
  CurrentVisit,
  CurrentOrder,
  NewEvent,
  AllocateString,
  StringLength,
};
constexpr int kSlotCount = 23;
const char* opName(Op op);

// Bytes in double quotes for a log line: control bytes as \xNN, a quote as \".
std::string quoted(const std::string& bytes);

// The callback's table as the host builds it. It has the slots, order and
// conventions of mv8::iMV8InterfaceCallBack, but a Boolean answer is the
// whole of EAX, so the stand-in can set bits above AL as a foreign host may.
struct RawCallBack {
  using Sender = mv8::iMV8CommonInterface*;
  virtual HRESULT MV8_STD QueryInterface(const GUID* iid, void** obj) = 0;
  virtual ULONG MV8_STD AddRef() = 0;
  virtual ULONG MV8_STD Release() = 0;
  virtual uint32_t MV8_STD GetIntSysParameter(Sender sender, int32_t CashID, const char* ParamName,
                                              int32_t* Value) = 0;
  virtual uint32_t MV8_STD GetStrSysParameter(Sender sender, int32_t CashID, const char* ParamName,
                                              char* Buffer, int32_t* BufLen) = 0;
  virtual uint32_t MV8_STD GetIntOwnParameter(Sender sender, int32_t ParamNo, int32_t* Value) = 0;
  virtual uint32_t MV8_STD GetStrOwnParameter(Sender sender, int32_t ParamNo, char* Buffer,
                                              int32_t* BufLen) = 0;
  virtual uint32_t MV8_STD GetOrdObjectProperty(Sender sender, void* obj, const char* name,
                                                int32_t* value) = 0;
  virtual uint32_t MV8_STD GetInt64ObjectProperty(Sender sender, void* obj, const char* name,
                                                  int64_t* value) = 0;
  virtual uint32_t MV8_STD GetStrObjectProperty(Sender sender, void* obj, const char* name, char* Buffer,
                                                int32_t* BufLen) = 0;
  // Register slots list their stack arguments reversed, as in mv8intf.h.
  virtual uint32_t MV8_REG GetObjInterface(Sender sender, void* obj, void** intf, const GUID* iid) = 0;
  virtual void* MV8_STD FindRefItem(Sender sender, int32_t a, int32_t b) = 0;
  virtual int32_t MV8_STD RefItemCount(Sender sender, int32_t a) = 0;
  virtual void* MV8_STD RefItemByNumber(Sender sender, int32_t a, int32_t b) = 0;
  virtual int32_t MV8_REG GetFilteredObject(int32_t filterKind, int32_t a) = 0;
  virtual void* MV8_STD FindCheckItem(Sender sender, void* check, int32_t a) = 0;
  virtual int32_t MV8_STD CheckItemCount(Sender sender, void* check) = 0;
  virtual void* MV8_STD CheckItemByNumber(Sender sender, void* check, int32_t a) = 0;
  virtual void* MV8_REG CurrentVisit(int32_t a) = 0;
  virtual void* MV8_REG CurrentOrder(int32_t a) = 0;
  virtual uint32_t MV8_REG NewEvent(Sender sender, int32_t a, int32_t c, int32_t b, void* p) = 0;
  virtual void MV8_REG AllocateString(mv8::pHostString var, int32_t len) = 0;
  virtual int32_t MV8_REG StringLength(void* str) = 0;
};

// One answer of the integer readers.
struct IntAnswer {
  bool result = false;           // the Boolean answer
  std::optional<int32_t> value;  // written into the caller's variable when set

  static IntAnswer of(int32_t v) { return {true, v}; }
  static IntAnswer none() { return {}; }
};

// One answer of a text reader. The host writes `length` (default: the size
// of `bytes`) into the length variable; when it fits the size offered there,
// it copies that many bytes (at most all of `bytes`), otherwise nothing.
struct TextAnswer {
  bool result = false;
  std::optional<std::string> bytes;
  std::optional<int32_t> length;
  bool copyWhenTooLong = false;  // fill the offered buffer even when the length does not fit

  static TextAnswer text(std::string b) { return {true, std::move(b), std::nullopt, false}; }
  static TextAnswer text(std::string b, int32_t reported) { return {true, std::move(b), reported, false}; }
  static TextAnswer none() { return {}; }
};

// A failure that an operation produces instead of answering.
struct Fault {
  enum class Kind { Raise, AccessViolation };
  Kind kind = Kind::Raise;
  DWORD code = 0;
  DWORD flags = 0;
  std::vector<ULONG_PTR> params;
  int onCall = 0;  // 0: every call; n: only the nth call of the operation (from 1)

  static Fault raise(DWORD code, DWORD flags = 0, std::vector<ULONG_PTR> params = {}) {
    Fault f;
    f.code = code;
    f.flags = flags;
    f.params = std::move(params);
    return f;
  }
  static Fault accessViolation() {
    Fault f;
    f.kind = Kind::AccessViolation;
    return f;
  }
  Fault onlyOnCall(int n) && {
    onCall = n;
    return std::move(*this);
  }
};

// One call received, in the host's argument order.
struct Call {
  Op op{};
  DWORD thread = 0;
  const void* sender = nullptr;         // for operations that take one
  std::vector<uint32_t> args;           // every argument after the callback reference, left to right
  int32_t cash = 0;                     // system parameter readers
  std::string name;                     // parameter name; the identifier for QueryInterface
  int32_t number = 0;                   // own parameter readers
  int32_t offered = 0;                  // text readers: the length variable on entry
  std::optional<int32_t> reported;      // the length (or integer) written back, if any
  std::string delivered;                // text readers: the bytes copied into the buffer
  mv8::pHostString variable = nullptr;  // AllocateString: the host's variable,
  int32_t length = 0;                   // the length asked for,
  mv8::HostString allocated = nullptr;  // the string made
  bool faulted = false;                 // raised instead of answering
  uint32_t eax = 0;                     // the raw result
  ULONG refCount = 0;                   // AddRef, Release, QueryInterface: the count afterwards

  // One line; maskText prints the delivered text as ***.
  std::string describe(bool maskText = false) const;
};

// A string that AllocateString made, as it stands now.
struct HostStringBlock {
  mv8::HostString address = nullptr;
  int32_t length = 0;
  std::string bytes;         // its first `length` bytes
  bool guardIntact = false;  // nothing written past `length` (no terminating zero either)
};

class HostCallback : public RawCallBack {
 public:
  static constexpr uint8_t kFillByte = 0xCD;  // new host strings and their guard
  static constexpr int kGuardBytes = 16;

  HostCallback();
  ~HostCallback();
  HostCallback(const HostCallback&) = delete;
  HostCallback& operator=(const HostCallback&) = delete;

  // The reference to hand to a plug-in. iMV8InterfaceCallBack is not a C++
  // base of ours (the table is RawCallBack's), and a compiler that can see
  // the object's type treats a call through the cast pointer as unreachable;
  // the empty asm hides where the pointer came from.
  mv8::iMV8InterfaceCallBack* iface() {
    void* p = static_cast<RawCallBack*>(this);
    asm("" : "+r"(p));
    return static_cast<mv8::iMV8InterfaceCallBack*>(p);
  }
  // The table entry of a slot, for calls with raw registers and stack.
  void* slot(int index) const {
    void* const* table;
    std::memcpy(&table, static_cast<const RawCallBack*>(this), sizeof table);
    return table[index];
  }

  // Answer scripts: the nth request for a key takes the nth answer; the last
  // one repeats. A key without a script is not answered.
  void setIntSys(int32_t cash, const std::string& name, std::vector<IntAnswer> script);
  void setStrSys(int32_t cash, const std::string& name, std::vector<TextAnswer> script);
  void setStrOwn(int32_t number, std::vector<TextAnswer> script);
  void setIntSys(int32_t cash, const std::string& name, int32_t value) {
    setIntSys(cash, name, {IntAnswer::of(value)});
  }
  void setStrSys(int32_t cash, const std::string& name, std::string text) {
    setStrSys(cash, name, {TextAnswer::text(std::move(text))});
  }
  void setStrOwn(int32_t number, std::string text) { setStrOwn(number, {TextAnswer::text(std::move(text))}); }

  // EAX for Boolean answers; only AL carries the answer at the boundary.
  void setBoolEax(uint32_t trueEax, uint32_t falseEax);

  void setFault(Op op, Fault fault);
  void clearFaults();

  // Holds the nth call of op (from 1) on entry, before its fault if any,
  // until releaseHeldCall(); waitForHeldCall() answers whether it arrived.
  void holdCall(Op op, int onCall);
  bool waitForHeldCall(DWORD timeoutMs) const;
  void releaseHeldCall();

  // A host whose reference counting takes a lock of its own: AddRef and
  // Release then take hostLock(), which a test thread may hold meanwhile.
  void lockReferenceCounting(bool on) { lockRefs_ = on; }
  std::recursive_mutex& hostLock() { return hostLock_; }

  // Appends a line "Release" to the file at path for every Release, so that
  // another process can see releases made while this one ends.
  void recordReleasesIn(const std::string& path);

  ULONG refCount() const { return refs_.load(); }
  std::vector<Call> calls() const;
  std::vector<Call> callsOf(Op op) const;
  void clearCalls();
  std::vector<HostStringBlock> hostStrings() const;
  std::optional<HostStringBlock> hostString(mv8::HostString address) const;

  HRESULT MV8_STD QueryInterface(const GUID* iid, void** obj) override;
  ULONG MV8_STD AddRef() override;
  ULONG MV8_STD Release() override;
  uint32_t MV8_STD GetIntSysParameter(Sender sender, int32_t CashID, const char* ParamName,
                                      int32_t* Value) override;
  uint32_t MV8_STD GetStrSysParameter(Sender sender, int32_t CashID, const char* ParamName, char* Buffer,
                                      int32_t* BufLen) override;
  uint32_t MV8_STD GetIntOwnParameter(Sender sender, int32_t ParamNo, int32_t* Value) override;
  uint32_t MV8_STD GetStrOwnParameter(Sender sender, int32_t ParamNo, char* Buffer, int32_t* BufLen) override;
  uint32_t MV8_STD GetOrdObjectProperty(Sender sender, void* obj, const char* name, int32_t* value) override;
  uint32_t MV8_STD GetInt64ObjectProperty(Sender sender, void* obj, const char* name,
                                          int64_t* value) override;
  uint32_t MV8_STD GetStrObjectProperty(Sender sender, void* obj, const char* name, char* Buffer,
                                        int32_t* BufLen) override;
  uint32_t MV8_REG GetObjInterface(Sender sender, void* obj, void** intf, const GUID* iid) override;
  void* MV8_STD FindRefItem(Sender sender, int32_t a, int32_t b) override;
  int32_t MV8_STD RefItemCount(Sender sender, int32_t a) override;
  void* MV8_STD RefItemByNumber(Sender sender, int32_t a, int32_t b) override;
  int32_t MV8_REG GetFilteredObject(int32_t filterKind, int32_t a) override;
  void* MV8_STD FindCheckItem(Sender sender, void* check, int32_t a) override;
  int32_t MV8_STD CheckItemCount(Sender sender, void* check) override;
  void* MV8_STD CheckItemByNumber(Sender sender, void* check, int32_t a) override;
  void* MV8_REG CurrentVisit(int32_t a) override;
  void* MV8_REG CurrentOrder(int32_t a) override;
  uint32_t MV8_REG NewEvent(Sender sender, int32_t a, int32_t c, int32_t b, void* p) override;
  void MV8_REG AllocateString(mv8::pHostString var, int32_t len) override;
  int32_t MV8_REG StringLength(void* str) override;

 private:
  struct PendingFault;
  struct Entry;
  template <class Answer>
  using Scripts = std::map<std::pair<int32_t, std::string>, std::pair<std::vector<Answer>, size_t>>;

  // Every operation: enter() records the call and takes its fault, if any;
  // raiseIfFaulted() produces it; complete() stores the answer.
  template <class Fill>
  Entry enter(Op op, const void* sender, std::vector<uint32_t>&& args, Fill fill);
  Entry enter(Op op, const void* sender, std::vector<uint32_t>&& args);
  static void raiseIfFaulted(const Entry& e);
  template <class Fill>
  uint32_t complete(const Entry& e, uint32_t eax, Fill fill);
  uint32_t complete(const Entry& e, uint32_t eax);
  // An operation that the plug-in never calls: record, answer 0 or false.
  uint32_t idle(Op op, const void* sender, std::vector<uint32_t>&& args, bool boolean);
  template <class Answer>
  Answer nextAnswer(Scripts<Answer>& scripts, int32_t key, const std::string& name);
  uint32_t boolEax(bool result) const;
  uint32_t answerInt(const Entry& e, const IntAnswer& answer, int32_t* value);
  uint32_t answerText(const Entry& e, const TextAnswer& answer, char* buffer, int32_t* length);
  ULONG countReference(int delta);

  mutable std::mutex mutex_;
  std::atomic<ULONG> refs_{0};
  std::atomic<bool> lockRefs_{false};
  std::recursive_mutex hostLock_;
  std::string releaseRecord_;
  Op heldOp_{};
  int heldCall_ = 0;  // 0: none
  platform::UniqueHandle heldArrived_;
  platform::UniqueHandle heldReleased_;
  std::vector<Call> calls_;
  int callCounts_[kSlotCount] = {};
  std::optional<Fault> faults_[kSlotCount];
  Scripts<IntAnswer> intSys_;
  Scripts<TextAnswer> strSys_;
  Scripts<TextAnswer> strOwn_;  // keyed by number, empty name
  uint32_t trueEax_ = 1;
  uint32_t falseEax_ = 0;
  struct Block {
    std::unique_ptr<uint8_t[]> data;
    int32_t length;
  };
  std::vector<Block> blocks_;
};

}  // namespace hoststub
