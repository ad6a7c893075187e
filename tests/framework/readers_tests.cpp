// The host parameter readers and the hand-over of texts, against the host
// stand-in's callback.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/intfcom.h"
#include "hostcallback.h"
#include "platform/seh.h"

using namespace intfcom;
using hoststub::HostCallback;
using hoststub::Op;
using hoststub::TextAnswer;

namespace {

class Readers : public ::testing::Test {
 protected:
  void SetUp() override { StoreCallBack(host.iface()); }
  void TearDown() override { UnloadStep(); }
  HostCallback host;
};

}  // namespace

// A text is read in at most two requests. The first offers 256 bytes; if the reported length is
// larger, a second offers exactly that length. A report of 300 followed by one of 500 yields 300
// bytes, since only the offered block can hold text. A negative length counts as empty, while a
// false answer in either request gives the default.
TEST_F(Readers, TextProtocol) {
  const std::string b300(300, 'q');
  const std::string b257(257, 'r');
  struct Case {
    const char* what;
    std::vector<TextAnswer> script;
    std::string expected;
    std::vector<int32_t> offered;  // the length offered in each request
  } cases[] = {
      {"length 0 is the empty text", {TextAnswer::text("", 0)}, "", {256}},
      {"exactly 256 needs one request",
       {TextAnswer::text(std::string(256, 'a'))},
       std::string(256, 'a'),
       {256}},
      {"257 asks again with a block of 257", {TextAnswer::text(b257)}, b257, {256, 257}},
      {"unanswered gives the default", {TextAnswer::none()}, "DEF", {256}},
      {"second answer false gives the default",
       {TextAnswer::text(b300), TextAnswer::none()},
       "DEF",
       {256, 300}},
      {"second answer shorter",
       {TextAnswer::text(b300), TextAnswer::text(b300, 10)},
       b300.substr(0, 10),
       {256, 300}},
      {"second answer longer than the block",
       {TextAnswer::text(b300), TextAnswer{true, std::string(500, 'q'), 500, true}},
       b300,
       {256, 300}},
      {"negative first length", {TextAnswer::text("abc", -4)}, "", {256}},
      {"negative second length", {TextAnswer::text(b300), TextAnswer::text("x", -1)}, "", {256, 300}},
      {"zero bytes inside",
       {TextAnswer::text(std::string("ab\0defgh", 8))},
       std::string("ab\0defgh", 8),
       {256}},
  };
  for (const auto& c : cases) {
    // The record is emptied for each case, so the number of calls below belongs to this script
    // alone.
    host.clearCalls();
    host.setStrSys(0, "#SYS#X", c.script);
    EXPECT_EQ(tInterfaceCommon::GetStrSysParameter(0, "#SYS#X", "DEF"), c.expected) << c.what;
    auto calls = host.callsOf(Op::GetStrSysParameter);
    ASSERT_EQ(calls.size(), c.offered.size()) << c.what;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].offered, c.offered[i]) << c.what;
      // The system readers are static and have no object to name, so they pass a null sender.
      EXPECT_EQ(calls[i].sender, nullptr) << c.what;
    }
  }
}

TEST_F(Readers, OwnParameterIsAskedWithTheCommonInterfaceAsSender) {
  struct TServed : tInterfaceCommon {
    TServed(tInterfaceClass cls, int32_t n) : tInterfaceCommon(cls, n, HostInterfaces::CommonAndServer) {}
  };
  static const tInterfaceClassOf<TServed> cls;
  tInterfaceCommon* o = cls.Create(1);
  // Create hands out the object with a count of 0, so the test takes the reference that the
  // Release at the end gives back.
  o->AddRef();
  host.setStrOwn(2, "secret");
  EXPECT_EQ(o->GetStrOwnParameter(2, ""), "secret");
  auto calls = host.callsOf(Op::GetStrOwnParameter);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].sender, o->CommonInterface());
  // An object with both views has two different addresses. The host must be given the common one.
  EXPECT_NE(calls[0].sender, o->ServerInterface());
  EXPECT_EQ(calls[0].number, 2);
  o->Release();
}

TEST_F(Readers, IntegersAndOnlyTheLowByteOfABoolean) {
  host.setIntSys(0, "#SYS#N", -5);
  EXPECT_EQ(tInterfaceCommon::GetIntSysParameter(0, "#SYS#N", 9), -5);
  EXPECT_EQ(tInterfaceCommon::GetIntSysParameter(0, "#SYS#missing", 9), 9);
  // The second value is what EAX holds for a false answer. With 0x100 AL is 0, so a reader that
  // tested the whole register would take the answer as true and miss the default 9.
  host.setBoolEax(1, 0x100);  // "false" with bits above AL set
  EXPECT_EQ(tInterfaceCommon::GetIntSysParameter(0, "#SYS#missing", 9), 9);
}

TEST_F(Readers, SetHostStringAllocatesExactlyAndWritesNoZero) {
  tInterfaceCommon* o = tInterfaceCommonClass()->Create(1);
  o->AddRef();
  // A recognisable non-null value shows that an empty text neither allocates nor clears the
  // variable.
  mv8::HostString var = reinterpret_cast<mv8::HostString>(0x1234);
  o->SetHostString(&var, "");
  EXPECT_EQ(var, reinterpret_cast<mv8::HostString>(0x1234));
  EXPECT_TRUE(host.callsOf(Op::AllocateString).empty());
  o->SetHostString(&var, "22");
  auto block = host.hostString(var);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->length, 2);
  EXPECT_EQ(block->bytes, "22");
  // The guard lies behind the two requested bytes, so a terminating zero written after "22" would
  // damage it.
  EXPECT_TRUE(block->guardIntact);
  o->Release();
}

TEST_F(Readers, NullCallbackAnswersDefaults) {
  // This replaces the callback stored by SetUp. Without one, readers answer their defaults and
  // SetHostString leaves the variable alone.
  StoreCallBack(nullptr);
  EXPECT_EQ(tInterfaceCommon::GetIntSysParameter(0, "#SYS#N", 7), 7);
  EXPECT_EQ(tInterfaceCommon::GetStrSysParameter(0, "#SYS#X", "d"), "d");
  tInterfaceCommon* o = tInterfaceCommonClass()->Create(1);
  o->AddRef();
  mv8::HostString var = nullptr;
  o->SetHostString(&var, "x");
  EXPECT_EQ(var, nullptr);
  o->Release();
}

TEST_F(Readers, CallbackReferencesAreBalanced) {
  // cb holds one reference; every read takes and gives back its own.
  EXPECT_EQ(host.refCount(), 1u);
  host.setStrSys(0, "#SYS#X", "v");
  tInterfaceCommon::GetStrSysParameter(0, "#SYS#X", "");
  EXPECT_EQ(host.refCount(), 1u);
  host.setFault(Op::GetStrSysParameter, hoststub::Fault::raise(0xE0000001));
  // The exception leaves the reader between taking and giving back its reference, so the count of
  // 1 afterwards shows that the reference is released on this path too.
  EXPECT_THROW(tInterfaceCommon::GetStrSysParameter(0, "#SYS#X", ""), platform::EHostException);
  EXPECT_EQ(host.refCount(), 1u);
  UnloadStep();
  EXPECT_EQ(host.refCount(), 0u);
}
