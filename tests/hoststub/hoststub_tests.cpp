// The host stand-in itself: the raw-call helpers, the callback's table and
// conventions, its answer scripts, its record and its faults.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "abicall.h"
#include "hostcallback.h"
#include "platform/seh.h"

using namespace hoststub;

namespace {

// Turns an address into the 32-bit word that a raw call places in a register or on the stack.
uint32_t w(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// Each answers the arguments in the order received, one hex digit each.
uint32_t __attribute__((stdcall)) std4(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  // Each argument has its own digit, so 1, 2, 3, 4 must give 0x1234. Swapped arguments would show
  // up as swapped digits.
  return a << 12 | b << 8 | c << 4 | d;
}
// Register convention: a, b, c in EAX, EDX, ECX; d, e, f pushed in this order.
uint32_t __attribute__((regparm(3), stdcall))
reg6(uint32_t a, uint32_t b, uint32_t c, uint32_t f, uint32_t e, uint32_t d) {
  // The parameters f, e, d are declared in reverse because stdcall pushes from right to left: the
  // last one declared, d, is the first on the stack. The digits still come out as a to f.
  return a << 20 | b << 16 | c << 12 | d << 8 | e << 4 | f;
}
// With cdecl the caller cleans the stack, so this function serves as the case where the callee
// removes nothing.
uint32_t __attribute__((cdecl)) cdecl3(uint32_t a, uint32_t b, uint32_t c) { return a << 8 | b << 4 | c; }

TEST(AbiCall, ReportsResultAndStackRemovedByTheCallee) {
  const AbiResult s = callStd(reinterpret_cast<void*>(&std4), {1, 2, 3, 4});
  EXPECT_EQ(s.eax, 0x1234u);
  // Four arguments of 4 bytes each are taken off by the callee, hence 16.
  EXPECT_EQ(s.stackRemoved, 16);

  const AbiResult r = callReg(reinterpret_cast<void*>(&reg6), 1, 2, 3, {4, 5, 6});
  EXPECT_EQ(r.eax, 0x123456u);
  // The first three arguments travel in registers, so only the three pushed ones count: 3 * 4 =
  // 12.
  EXPECT_EQ(r.stackRemoved, 12);

  const AbiResult c = callStd(reinterpret_cast<void*>(&cdecl3), {1, 2, 3});
  EXPECT_EQ(c.eax, 0x123u);
  EXPECT_EQ(c.stackRemoved, 0);
}

TEST(AbiCall, SurvivesACalleeThatRemovesTooMuch) {
  // A stdcall callee of four arguments called with two: it takes 16 bytes
  // where 8 were pushed, and the helper must still return normally.
  const AbiResult s = callStd(reinterpret_cast<void*>(&std4), {1, 2});
  EXPECT_EQ(s.stackRemoved, 16);
}

// Every slot called with raw registers and stack, as a foreign plug-in would:
// the operation that records the call, the arguments in the host's order,
// and what the slot removes from the stack (the callback reference included
// for the standard convention).
TEST(HostCallbackTable, EverySlotHasTheHostsOperationAndConvention) {
  HostCallback cb;
  GUID iid = mv8::IID_iMV8CommonInterface;
  void* out = nullptr;
  int32_t value = 0;
  int64_t value64 = 0;
  char buffer[256];
  int32_t length = 256;
  mv8::HostString str = nullptr;
  const char* name = "#SYS#X";
  const uint32_t s = 0x5E0D;  // a sender, never dereferenced

  // Std passes everything on the stack, with the callback reference first. Reg passes the callback
  // reference and the first two arguments in EAX, EDX and ECX and pushes the others from left to
  // right.
  enum Conv { Std, Reg };
  struct Case {
    Op op;
    Conv conv;
    std::vector<uint32_t> args;  // after the callback reference, left to right
    // For Std this is 4 bytes for the callback reference plus 4 per argument: GetIntSysParameter
    // has four arguments, so 20. For Reg only the arguments after the second are pushed: NewEvent
    // has five, so 3 * 4 = 12.
    int removed;
  };
  // The order matters: the position of a case is the slot number it calls, and it must also equal
  // the value of its Op. A new slot needs its case at the same place.
  const std::vector<Case> cases = {
      {Op::QueryInterface, Std, {w(&iid), w(&out)}, 12},
      {Op::AddRef, Std, {}, 4},
      {Op::Release, Std, {}, 4},
      {Op::GetIntSysParameter, Std, {s, 7, w(name), w(&value)}, 20},
      {Op::GetStrSysParameter, Std, {s, 7, w(name), w(buffer), w(&length)}, 24},
      {Op::GetIntOwnParameter, Std, {s, 2, w(&value)}, 16},
      {Op::GetStrOwnParameter, Std, {s, 2, w(buffer), w(&length)}, 20},
      {Op::GetOrdObjectProperty, Std, {s, 0x0B1, w(name), w(&value)}, 20},
      {Op::GetInt64ObjectProperty, Std, {s, 0x0B1, w(name), w(&value64)}, 20},
      {Op::GetStrObjectProperty, Std, {s, 0x0B1, w(name), w(buffer), w(&length)}, 24},
      {Op::GetObjInterface, Reg, {s, 0x0B1, w(&iid), w(&out)}, 8},
      {Op::FindRefItem, Std, {s, 11, 12}, 16},
      {Op::RefItemCount, Std, {s, 11}, 12},
      {Op::RefItemByNumber, Std, {s, 11, 12}, 16},
      {Op::GetFilteredObject, Reg, {3, 11}, 0},
      {Op::FindCheckItem, Std, {s, 0xC4EC, 12}, 16},
      {Op::CheckItemCount, Std, {s, 0xC4EC}, 12},
      {Op::CheckItemByNumber, Std, {s, 0xC4EC, 12}, 16},
      {Op::CurrentVisit, Reg, {11}, 0},
      {Op::CurrentOrder, Reg, {11}, 0},
      {Op::NewEvent, Reg, {s, 11, 0xB0B, 13, 14}, 12},
      {Op::AllocateString, Reg, {w(&str), 4}, 0},
      {Op::StringLength, Reg, {0x57}, 0},
  };
  // Stops a slot from being added to the table without a case here.
  ASSERT_EQ(cases.size(), size_t(kSlotCount));
  for (size_t slot = 0; slot < cases.size(); ++slot) {
    const Case& c = cases[slot];
    SCOPED_TRACE(opName(c.op));
    ASSERT_EQ(static_cast<int>(c.op), int(slot));
    cb.clearCalls();
    AbiResult r;
    if (c.conv == Std) {
      std::vector<uint32_t> all = {w(&cb)};
      all.insert(all.end(), c.args.begin(), c.args.end());
      r = callStd(cb.slot(slot), all);
    } else {
      // Slots with fewer than two arguments get 0 in the unused registers.
      auto at = [&](size_t i) { return i < c.args.size() ? c.args[i] : 0u; };
      // The limit of 2 is lowered for short lists. Without it, begin() + 2 would lie beyond the
      // end of a list with one argument.
      const std::vector<uint32_t> pushed(c.args.begin() + std::min<size_t>(2, c.args.size()), c.args.end());
      r = callReg(cb.slot(slot), w(&cb), at(0), at(1), pushed);
    }
    EXPECT_EQ(r.stackRemoved, c.removed);
    const auto calls = cb.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].op, c.op);
    // The record keeps the arguments without the callback reference and in the host's order,
    // whichever convention carried them.
    EXPECT_EQ(calls[0].args, c.args);
  }
}

TEST(HostCallbackTable, ReferenceCountIsObservedAndNeverFreesTheObject) {
  HostCallback cb;
  mv8::iMV8InterfaceCallBack* i = cb.iface();
  EXPECT_EQ(cb.refCount(), 0u);
  EXPECT_EQ(i->AddRef(), 1u);
  EXPECT_EQ(i->AddRef(), 2u);
  EXPECT_EQ(i->Release(), 1u);
  EXPECT_EQ(i->Release(), 0u);  // the object on the stack stays usable
  EXPECT_EQ(cb.refCount(), 0u);
  void* obj = nullptr;
  EXPECT_EQ(i->QueryInterface(&mv8::IID_IInterface, &obj), S_OK);
  // The interface is the callback object itself, so a query for IID_IInterface answers the same
  // address and adds a reference.
  EXPECT_EQ(obj, &cb);
  EXPECT_EQ(cb.refCount(), 1u);
  EXPECT_EQ(i->QueryInterface(&mv8::IID_iMV8CommonInterface, &obj), E_NOINTERFACE);
  EXPECT_EQ(obj, nullptr);
  // A recorded call keeps the count as it was after that call. The last Release still shows 0,
  // although the query since then has raised the live count to 1.
  EXPECT_EQ(cb.callsOf(Op::Release).back().refCount, 0u);
}

// One request of a text reader against one answer.
struct TextCase {
  const char* what;
  TextAnswer answer;
  int32_t offered;
  bool result;
  // The length variable is both input and output. It carries the offered size in and the reported
  // length out, which may be larger than the offer or negative.
  int32_t lengthAfter;
  std::string copied;  // the bytes at the start of the buffer afterwards
};

// The reported length and the copied bytes are scripted apart from each other, so a reader can be
// tested against hosts that report too much, too little or a negative length. By default a text
// longer than the offer copies nothing and reports only its length.
TEST(HostCallbackAnswers, TextRequestFollowsTheScriptedAnswer) {
  const std::string long300(300, 'L');
  const std::string withZero("ab\0cdefg", 8);
  TextAnswer tooLongButCopy = TextAnswer::text(long300, 500);
  // Reports 500 for an offer of 300 and still delivers its 300 bytes. Without this flag a length
  // above the offer would suppress the copy.
  tooLongButCopy.copyWhenTooLong = true;
  TextAnswer falseButWrites = TextAnswer::text("xyz");
  falseButWrites.result = false;
  const std::vector<TextCase> cases = {
      {"fits", TextAnswer::text("C:\\db\\"), 256, true, 6, "C:\\db\\"},
      {"zero bytes inside", TextAnswer::text(withZero), 256, true, 8, withZero},
      {"exactly the offered size", TextAnswer::text(std::string(256, 'x')), 256, true, 256,
       std::string(256, 'x')},
      {"too long: length only", TextAnswer::text(long300), 256, true, 300, ""},
      {"second request with room", TextAnswer::text(long300), 300, true, 300, long300},
      {"reports fewer bytes than it has", TextAnswer::text(long300, 10), 300, true, 10, std::string(10, 'L')},
      {"reports more than offered, copies anyway", tooLongButCopy, 300, true, 500, long300},
      {"length 0", TextAnswer::text("abc", 0), 256, true, 0, ""},
      {"negative length", TextAnswer::text("abc", -5), 256, true, -5, ""},
      {"unanswered", TextAnswer::none(), 256, false, 256, ""},
      {"false but writes", falseButWrites, 256, false, 3, "xyz"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.what);
    HostCallback cb;
    cb.setStrSys(0, "#SYS#DatabasePath", {c.answer});
    // The buffer is larger than any offer and is filled with 0xEE, so a byte written too far lands
    // inside it and can be seen.
    std::vector<char> buffer(600, char(0xEE));
    int32_t length = c.offered;
    const bool result =
        cb.iface()->GetStrSysParameter(nullptr, 0, "#SYS#DatabasePath", buffer.data(), &length);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(length, c.lengthAfter);
    EXPECT_EQ(std::string(buffer.data(), c.copied.size()), c.copied);
    // The byte directly behind the text must keep its fill. This also shows that no terminating
    // zero is delivered.
    EXPECT_EQ(buffer[c.copied.size()], char(0xEE)) << "wrote past the bytes it delivered";
  }
}

// A script is a list of answers for one key. Each request moves that key one answer forward, and
// the last answer is repeated from then on.
TEST(HostCallbackAnswers, ScriptsAdvancePerKeyAndRepeatTheirLastAnswer) {
  HostCallback cb;
  const std::string long300(300, 'L');
  cb.setStrOwn(2, {TextAnswer::text(long300), TextAnswer::text(long300, 10)});
  cb.setStrOwn(3, {TextAnswer::text(long300), TextAnswer::none()});
  cb.setStrSys(1, "#SYS#ArchivePath", "cash one");
  char buffer[300];
  // Answers the result together with the length after the call, so that one comparison covers
  // both.
  auto own = [&](int32_t n, int32_t offered) {
    int32_t length = offered;
    const bool r = cb.iface()->GetStrOwnParameter(nullptr, n, buffer, &length);
    return std::make_pair(r, length);
  };
  EXPECT_EQ(own(2, 256), std::make_pair(true, 300));
  EXPECT_EQ(own(3, 256), std::make_pair(true, 300));  // keys do not share a position
  // This is the second request for parameter 2. It gets the second answer, although parameter 3
  // was asked in between.
  EXPECT_EQ(own(2, 300), std::make_pair(true, 10));
  EXPECT_EQ(own(3, 300), std::make_pair(false, 300));
  EXPECT_EQ(own(2, 256), std::make_pair(true, 10));    // the last answer repeats
  EXPECT_EQ(own(4, 256), std::make_pair(false, 256));  // no script: unanswered

  int32_t length = 256;
  // The script was set for cash number 1, and the number is part of the key. The same name under 0
  // is unanswered and leaves length at 256 for the next call.
  EXPECT_FALSE(cb.iface()->GetStrSysParameter(nullptr, 0, "#SYS#ArchivePath", buffer, &length));
  EXPECT_TRUE(cb.iface()->GetStrSysParameter(nullptr, 1, "#SYS#ArchivePath", buffer, &length));
  EXPECT_EQ(std::string(buffer, length), "cash one");
}

TEST(HostCallbackAnswers, IntegerAnswersAndTheBooleanInEax) {
  HostCallback cb;
  // The first request is answered with -5. The second, and those after it, answer false but still
  // write 89.
  cb.setIntSys(0, "#SYS#CheckDBVersion", {IntAnswer::of(-5), IntAnswer{false, 89}});
  int32_t value = 1;
  EXPECT_TRUE(cb.iface()->GetIntSysParameter(nullptr, 0, "#SYS#CheckDBVersion", &value));
  EXPECT_EQ(value, -5);
  // A false answer that still writes: EAX 0x100 has AL = 0.
  cb.setBoolEax(0xFFFFFF01, 0x100);
  // The slot is called raw because the interface returns a plain bool, which would hide the upper
  // bits of EAX.
  const AbiResult r =
      callStd(cb.slot(int(Op::GetIntSysParameter)), {w(&cb), 0, 0, w("#SYS#CheckDBVersion"), w(&value)});
  EXPECT_EQ(r.eax, 0x100u);
  EXPECT_EQ(value, 89);
  EXPECT_FALSE(cb.iface()->GetIntSysParameter(nullptr, 0, "#SYS#CheckDBVersion", &value));
  value = 7;
  EXPECT_FALSE(cb.iface()->GetIntSysParameter(nullptr, 0, "#SYS#Other", &value));
  // With no script for the name the answer is false and the variable is not written, unlike the
  // scripted false answer above.
  EXPECT_EQ(value, 7);
  // The value set for false answers also applies to a request without a script, and the record
  // keeps the whole register.
  EXPECT_EQ(cb.calls().back().eax, 0x100u);
}

TEST(HostCallbackStrings, AllocateStringMakesAHostOwnedBlockWithAGuard) {
  HostCallback cb;
  mv8::HostString a = nullptr, b = nullptr;
  const AbiResult r = callReg(cb.slot(int(Op::AllocateString)), w(&cb), w(&a), 2);
  EXPECT_EQ(r.stackRemoved, 0);
  ASSERT_NE(a, nullptr);
  // Exactly the two requested bytes are written, so this block's guard stays whole.
  std::memcpy(a, "22", 2);
  cb.iface()->AllocateString(&b, 3);
  // Four bytes go into a block of three. The fourth falls on the guard, which is how a plug-in
  // that writes a terminating zero is caught, while the text itself still reads "abc".
  std::memcpy(b, "abc", 4);  // with a terminating zero: one byte too many

  const auto first = cb.hostString(a), second = cb.hostString(b);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->bytes, "22");
  EXPECT_TRUE(first->guardIntact);
  EXPECT_EQ(second->bytes, "abc");
  EXPECT_FALSE(second->guardIntact);
  // The byte after the text holds the fill value, not 0. Code that relied on a terminating zero
  // from the host would read on past the text.
  EXPECT_EQ(static_cast<const uint8_t*>(a)[2], HostCallback::kFillByte);
  const Call rec = cb.callsOf(Op::AllocateString).front();
  // The record names the variable that received the block as well as the block, so a test can tell
  // which string was allocated for whom.
  EXPECT_EQ(rec.variable, &a);
  EXPECT_EQ(rec.length, 2);
  EXPECT_EQ(rec.allocated, a);
  EXPECT_EQ(cb.iface()->StringLength(b), 3);
}

TEST(HostCallbackRecord, KeepsEveryCallInOrderWithSenderAndLengths) {
  HostCallback cb;
  cb.setStrSys(0, "#SYS#DatabasePath", {TextAnswer::text(std::string(300, 'D'))});
  cb.setStrOwn(2, "secret");
  auto* sender = reinterpret_cast<mv8::iMV8CommonInterface*>(0x1234);
  char buffer[300];
  int32_t length = 256;
  cb.iface()->GetStrSysParameter(nullptr, 0, "#SYS#DatabasePath", buffer, &length);
  // The call before left 300 in length, so this one offers 300 and receives the text. It is the
  // two-step exchange a reader performs for long texts.
  cb.iface()->GetStrSysParameter(nullptr, 0, "#SYS#DatabasePath", buffer, &length);
  length = 256;
  cb.iface()->GetStrOwnParameter(sender, 2, buffer, &length);

  const auto calls = cb.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].name, "#SYS#DatabasePath");
  EXPECT_EQ(calls[0].offered, 256);
  EXPECT_EQ(calls[0].reported, 300);
  // The first request reported 300 for an offer of 256, so no bytes were delivered; only the
  // second has them.
  EXPECT_EQ(calls[0].delivered, "");
  EXPECT_EQ(calls[1].offered, 300);
  EXPECT_EQ(calls[1].delivered, std::string(300, 'D'));
  EXPECT_EQ(calls[2].op, Op::GetStrOwnParameter);
  EXPECT_EQ(calls[2].sender, sender);
  EXPECT_EQ(calls[2].number, 2);
  EXPECT_EQ(calls[2].delivered, "secret");
  EXPECT_EQ(calls[2].thread, GetCurrentThreadId());
  EXPECT_NE(calls[2].describe().find("\"secret\""), std::string::npos);
  // With true, the description leaves out the delivered text, so a log made from it does not show
  // the secret value.
  EXPECT_EQ(calls[2].describe(true).find("secret"), std::string::npos);
}

TEST(HostCallbackRecord, CallsFromSeveralThreadsAreAllKeptInTheirOrder) {
  HostCallback cb;
  constexpr int kThreads = 4, kCalls = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&cb, t] {
      for (int i = 0; i < kCalls; ++i) {
        int32_t v;
        // Each thread passes its own index as the cash number and its counter as the name, which
        // lets the record be sorted out by thread afterwards. The answer does not matter here.
        cb.iface()->GetIntSysParameter(nullptr, t, std::to_string(i).c_str(), &v);
      }
    });
  for (auto& th : threads) th.join();
  const auto calls = cb.calls();
  ASSERT_EQ(calls.size(), size_t(kThreads * kCalls));
  std::vector<int> next(kThreads, 0);
  // The threads may interleave freely, but within one cash number the names must run 0, 1, 2 and
  // so on. A lost or swapped entry breaks the sequence, and the total of 2000 was checked before.
  for (const Call& c : calls) EXPECT_EQ(c.name, std::to_string(next[c.cash]++));
}

TEST(HostCallbackFaults, RaisesOnTheChosenCallAndAnswersTheOthers) {
  HostCallback cb;
  // The fault is tied to the second call of AllocateString, so the first and the third must
  // allocate as usual.
  cb.setFault(Op::AllocateString,
              Fault::raise(0xE0001234, EXCEPTION_NONCONTINUABLE, {7, 8, 9}).onlyOnCall(2));
  mv8::HostString var = nullptr;
  // guardHost turns an exception raised by the host into a C++ EHostException, which the test can
  // catch and examine.
  platform::guardHost([&] { cb.iface()->AllocateString(&var, 1); });
  ASSERT_NE(var, nullptr);
  mv8::HostString untouched = nullptr;
  try {
    platform::guardHost([&] { cb.iface()->AllocateString(&untouched, 1); });
    FAIL() << "no exception";
  } catch (const platform::EHostException& e) {
    EXPECT_EQ(e.code(), 0xE0001234u);
    // Only this bit is compared, as the system may set further flags while it dispatches the
    // exception.
    EXPECT_EQ(e.flags() & EXCEPTION_NONCONTINUABLE, DWORD(EXCEPTION_NONCONTINUABLE));
    ASSERT_EQ(e.paramCount(), 3u);
    EXPECT_EQ(e.params()[0], 7u);
    EXPECT_EQ(e.params()[2], 9u);
  }
  // The fault struck before anything was allocated, so the variable is still null.
  EXPECT_EQ(untouched, nullptr);
  // The record's lock was not held across the exception: the next call runs.
  platform::guardHost([&] { cb.iface()->AllocateString(&untouched, 1); });
  EXPECT_NE(untouched, nullptr);
  const auto calls = cb.callsOf(Op::AllocateString);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_FALSE(calls[0].faulted);
  // The faulted call is in the record as well, marked as such and in its place between the two
  // that succeeded.
  EXPECT_TRUE(calls[1].faulted);
  EXPECT_FALSE(calls[2].faulted);
}

TEST(HostCallbackFaults, AccessViolationInAReader) {
  HostCallback cb;
  cb.setStrSys(0, "#SYS#DatabasePath", "C:\\db\\");
  cb.setFault(Op::GetStrSysParameter, Fault::accessViolation());
  char buffer[256];
  int32_t length = 256;
  try {
    platform::guardHost(
        [&] { cb.iface()->GetStrSysParameter(nullptr, 0, "#SYS#DatabasePath", buffer, &length); });
    FAIL() << "no exception";
  } catch (const platform::EHostException& e) {
    EXPECT_EQ(e.code(), DWORD(EXCEPTION_ACCESS_VIOLATION));
  }
  // The script has an answer for this name, but the fault comes first: the length is not changed.
  EXPECT_EQ(length, 256);
  ASSERT_EQ(cb.calls().size(), 1u);
  // The name is recorded although the call never returned, so a test can see which request raised.
  EXPECT_EQ(cb.calls()[0].name, "#SYS#DatabasePath");
  EXPECT_TRUE(cb.calls()[0].faulted);
  cb.clearFaults();
  // With the fault cleared, the script set before is still there and answers.
  EXPECT_TRUE(cb.iface()->GetStrSysParameter(nullptr, 0, "#SYS#DatabasePath", buffer, &length));
}

}  // namespace
