// The interface base class, the registry, the class-level defaults and the
// version comparison, examined directly in the framework library.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "framework/intfcom.h"
#include "framework/selfname.h"
#include "platform/exceptions.h"

using namespace intfcom;

namespace {

// Serves both the common and the server view, for the tests that need an object with two host
// references.
class TServed : public tInterfaceCommon {
 public:
  TServed(tInterfaceClass cls, int32_t n) : tInterfaceCommon(cls, n, HostInterfaces::CommonAndServer) {}
};
const tInterfaceClassOf<TServed> servedClass;

// Gives back one reference instead of deleting, because the object's lifetime belongs to its
// count. Another holder may keep it alive after the Ref is gone.
struct Release {
  void operator()(tInterfaceCommon* o) const { o->Release(); }
};
using Ref = std::unique_ptr<tInterfaceCommon, Release>;

// Create returns an object with count 0. The AddRef here makes the returned Ref its single owner,
// so resetting the Ref destroys the object unless a test took more references.
Ref make(int32_t n, tInterfaceClass cls = tInterfaceCommonClass()) {
  tInterfaceCommon* o = cls->Create(n);
  EXPECT_EQ(o->RefCount(), 0);
  o->AddRef();
  return Ref(o);
}

// The registry is shared by the whole process. It is emptied before each test as well as after, so
// that slots and length start from 0 whatever ran earlier.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override { UnloadStep(); }
  void TearDown() override { UnloadStep(); }
};

}  // namespace

// A new object takes the lowest empty slot, and the table grows by four when none is free. Slots
// therefore follow the order of creation, while Find searches by the object's number: number 7
// sits in slot 0.
TEST_F(Registry, FirstEmptySlotAndGrowthByFour) {
  auto a = make(7);
  EXPECT_EQ(registry::Length(), 4u);
  auto b = make(3);
  auto c = make(5);
  EXPECT_EQ(registry::Slot(0), a.get());
  EXPECT_EQ(registry::Slot(1), b.get());
  EXPECT_EQ(registry::Slot(2), c.get());
  EXPECT_EQ(registry::Find(7), a.get());
  EXPECT_EQ(registry::Find(5), c.get());
  EXPECT_EQ(registry::Find(4), nullptr);

  auto d = make(1);
  // The fifth object finds slots 0 to 3 taken, so the length goes from 4 to 8 and the object lands
  // in slot 4.
  auto e = make(2);
  EXPECT_EQ(registry::Length(), 8u);
  EXPECT_EQ(registry::Slot(4), e.get());

  b.reset();  // destroyed: slot 1 empties, the length stays
  EXPECT_EQ(registry::Slot(1), nullptr);
  EXPECT_EQ(registry::Length(), 8u);
  auto f = make(9);
  EXPECT_EQ(registry::Slot(1), f.get());
  EXPECT_EQ(registry::Count(), 5u);

  a.reset(), c.reset(), d.reset(), e.reset(), f.reset();
  EXPECT_EQ(registry::Count(), 0u);
  // Emptying the last slot does not shrink the table; only UnloadStep brings the length back to 0.
  EXPECT_EQ(registry::Length(), 8u);
}

TEST_F(Registry, UnloadStepEmptiesWithoutDestroying) {
  auto a = make(1);
  UnloadStep();
  // The registry holds no reference of its own. Dropping the table leaves the object alive with
  // the count its owner gave it.
  EXPECT_EQ(registry::Length(), 0u);
  EXPECT_EQ(a->RefCount(), 1);
  auto b = make(2);
  EXPECT_EQ(registry::Length(), 4u);
  EXPECT_EQ(registry::Slot(0), b.get());
  // The object once stood in slot 0, which now belongs to b. Its destruction must clear a slot
  // only where it finds itself, not by a remembered position.
  a.reset();  // finds no slot to empty
  EXPECT_EQ(registry::Slot(0), b.get());
}

// TryAddRef succeeds only while the count is above 0. This keeps a lookup from reviving an object
// that is on its way to destruction; a freshly created one with count 0 is refused in the same
// way.
TEST_F(Registry, TryAddRefRefusesAnObjectBeingDestroyed) {
  tInterfaceCommon* o = tInterfaceCommonClass()->Create(1);
  EXPECT_FALSE(o->TryAddRef());  // count 0: not handed out
  o->AddRef();
  EXPECT_TRUE(o->TryAddRef());
  EXPECT_EQ(o->Release(), 1u);
  EXPECT_EQ(o->Release(), 0u);
  EXPECT_EQ(registry::Count(), 0u);
}

TEST_F(Registry, QueryInterfaceByClass) {
  auto common = make(1);
  auto served = make(2, &servedClass);
  struct Case {
    tInterfaceCommon* obj;
    const GUID* iid;
    bool ok;
  } cases[] = {
      {common.get(), &mv8::IID_IInterface, true},
      {common.get(), &mv8::IID_iMV8CommonInterface, true},
      {common.get(), &mv8::IID_iMV8ServerInterface, false},
      {common.get(), &mv8::IID_iMV8ClientInterface, false},
      {served.get(), &mv8::IID_iMV8ServerInterface, true},
      {served.get(), &mv8::IID_iMV8CommonInterface, true},
      {served.get(), &mv8::IID_IInterface, true},
      {served.get(), &mv8::IID_iMV8ClientInterface, false},
  };
  for (const auto& c : cases) {
    int32_t before = c.obj->RefCount();
    // A non-null start value makes it visible that a refused query sets the result to null.
    void* out = reinterpret_cast<void*>(1);
    HRESULT hr = c.obj->QueryInterface(*c.iid, &out);
    if (c.ok) {
      EXPECT_EQ(hr, S_OK);
      EXPECT_NE(out, nullptr);
      EXPECT_EQ(c.obj->RefCount(), before + 1);
      // A successful query took one reference. It is given back here so that the next case on the
      // same object starts from the same count.
      c.obj->Release();
    } else {
      EXPECT_EQ(hr, E_NOINTERFACE);
      EXPECT_EQ(out, nullptr);
      EXPECT_EQ(c.obj->RefCount(), before);
    }
  }
  // The server view and the common view are different references.
  void* s = nullptr;
  void* c = nullptr;
  served->QueryInterface(mv8::IID_iMV8ServerInterface, &s);
  served->QueryInterface(mv8::IID_iMV8CommonInterface, &c);
  EXPECT_NE(s, c);
  EXPECT_EQ(c, served->CommonInterface());
  // Both queries above took a reference. These two calls return the count to the one held by the
  // Ref.
  served->Release(), served->Release();
}

TEST_F(Registry, HostViewsReachTheObject) {
  auto served = make(2, &servedClass);
  mv8::iMV8ServerInterface* s = served->ServerInterface();
  // The view counts on the object itself: make left the count at 1, so AddRef through the server
  // view answers 2.
  EXPECT_EQ(s->AddRef(), 2u);
  EXPECT_EQ(s->Release(), 1u);
  EXPECT_EQ(s->TimerPeriod(), 0u);
  EXPECT_EQ(s->GetCardEventInfo(0, nullptr, nullptr), mv8::ierNotImplemented);
  EXPECT_EQ(s->GetCardAddInfo(0, 0, nullptr, nullptr), mv8::ierNotImplemented);
  EXPECT_EQ(s->SetCardAddInfo(0, 0, nullptr, nullptr), mv8::ierOk);
  EXPECT_EQ(s->SetInterfaceInfo(0, nullptr), mv8::ierNotImplemented);
  EXPECT_EQ(s->CloseCashShift(nullptr), mv8::ierNotImplemented);
  EXPECT_EQ(s->CloseCommonShift(nullptr), mv8::ierNotImplemented);
  EXPECT_EQ(s->PayTransaction(nullptr), mv8::ierNotImplemented);
  EXPECT_EQ(s->CheckTransaction(nullptr), mv8::ierNotImplemented);
  EXPECT_EQ(s->OnPrintDocument(nullptr), mv8::ierNotImplemented);
  s->TimerProc();
  s->OnError(nullptr);
  s->OnSaveObject(nullptr);
  // Both values are tried, since a default that forced either permission would pass with just one
  // of them.
  for (mv8::HostBool allow : {0, 1}) {
    mv8::HostBool a = allow;
    EXPECT_EQ(s->OnDoOperation(nullptr, &a), mv8::ierOk);
    EXPECT_EQ(a, allow);
  }
  // The array starts with null pointers. The default must fill all five with pointers to empty
  // texts, so that a caller can read them without a null check.
  const char* params[5] = {};
  s->GetLastErrorParams(&params);
  for (const char* p : params) {
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "");
  }
}

TEST(ClassDefaults, FillDLLInfoWritesOnlyTypeAndVersion) {
  struct VersionClass : tInterfaceClassInfo {
    int32_t v;
    explicit VersionClass(int32_t x) : v(x) {}
    int32_t CurrentDLLVersion() const override { return v; }
  };
  struct Case {
    int32_t version;
    bool raises;
    // A version must fit in 16 bits. 65535 is stored, while 65536 and -1 raise and leave the fill
    // pattern 0xABAB in place.
    uint16_t expected;
  } cases[] = {{1, false, 1}, {65535, false, 65535}, {65536, true, 0xABAB}, {-1, true, 0xABAB}};
  for (const auto& c : cases) {
    VersionClass cls(c.version);
    // The class under test lives only for this pass of the loop. The previous pointer is put back
    // before the checks, so the global never points to a dead object.
    auto saved = InterfaceClass.exchange(&cls);
    mv8::tDLLInfo info;
    std::memset(&info, 0xAB, sizeof info);
    mv8::tDLLInfo before = info;
    if (c.raises) {
      EXPECT_THROW(cls.FillDLLInfo(&info), platform::ERangeError) << c.version;
    } else {
      cls.FillDLLInfo(&info);
    }
    InterfaceClass = saved;
    // The type is 3 in the raising cases too: it is written before the version's range is checked.
    EXPECT_EQ(info.DLLtype, 3);
    EXPECT_EQ(info.DLLVersion, c.expected);
    auto* a = reinterpret_cast<const unsigned char*>(&info);
    auto* b = reinterpret_cast<const unsigned char*>(&before);
    for (std::size_t i = 0; i < sizeof info; ++i) {
      // Type and version occupy bytes 8 to 13. Every other byte must keep its fill, because the
      // rest of the record is not this method's to write.
      if (i < 8 || i > 13) {
        ASSERT_EQ(a[i], b[i]) << "byte " << i;
      }
    }
  }
  tInterfaceClass base = tInterfaceCommonClass();
  EXPECT_EQ(base->CurrentProtocolVersion(), 22);
  EXPECT_EQ(base->CurrentDLLVersion(), 1);
  EXPECT_EQ(base->MinMidServVersion(), "");
}

// The maximum length counts characters without the terminating zero. The full text has 14
// characters, so 14 fits it whole and 9 cuts it to "Exception", and in both cases a zero follows.
TEST(ClassDefaults, ErrorMessageFormat) {
  auto o = make(1);
  struct Case {
    int32_t err, maxLen;
    const char* text;
  } cases[] = {{5, 14, "Exception \"%s\""},
               {5, 100, "Exception \"%s\""},
               {5, 9, "Exception"},
               {5, 0, ""},
               {0, 10, ""},
               {2, 0, ""},
               {21, -5, ""}};
  for (const auto& c : cases) {
    char buf[32];
    std::memset(buf, 'x', sizeof buf);
    o->GetErrorMessageFormat(c.err, buf, c.maxLen);
    std::size_t n = std::strlen(c.text);
    // The comparison takes n + 1 bytes to include the terminating zero; the check after it shows
    // that nothing was written beyond.
    EXPECT_EQ(std::string(buf, n + 1), std::string(c.text, n + 1)) << c.err << "/" << c.maxLen;
    EXPECT_EQ(buf[n + 1], 'x');
  }
  char buf[4] = {'x', 'x', 'x', 'x'};
  // A negative maximum raises for code 5, which has a text to copy, and leaves the buffer alone.
  // Code 21 with -5 in the table above gives an empty text instead.
  EXPECT_THROW(o->GetErrorMessageFormat(5, buf, -1), platform::ERangeError);
  EXPECT_EQ(buf[0], 'x');
}

// Number parts compare by value, so 1.10 is above 1.9 and leading zeros do not count. An empty
// part counts as 0, yet an additional part makes a version larger: 1.2 is below 1.2.0. What is
// left compares as text, and the result is then not limited to 1 and -1: "a" against "B" gives 97
// - 66 = 31.
TEST(Versions, CompareVersions) {
  const std::string big = "99999999999";
  struct Case {
    std::string s1, s2;
    int32_t result;
  } cases[] = {
      {"1.2", "1.2", 0},     {"1.10", "1.9", 1},   {"1.02", "1.2", 0},
      {"01.001", "1.1", 0},  {"1.2", "1.2.0", -1}, {"1.0", "1", 1},
      {"1.2.", "1.2", 0},    {"1..2", "1.0.2", 0}, {"1..2", "1.2", -1},
      {" 1.2", "1.2", 0},    {"1. 2", "1.2", -1},  {"1.2 ", "1.2", 1},
      {"1.2abc", "1.2", 3},  {"1.a", "1.B", 31},   {"1-beta", "1-alpha", 1},
      {"1a2", "1a10", 1},    {"", "", 0},          {"", "0", -1},
      {"x", "", 1},          {".", "0", 0},        {big + "." + big, big + "." + big, 0},
      {"1." + big, "2", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(CompareVersions(c.s1, c.s2), c.result) << c.s1 << " vs " << c.s2;
  // 3000000000 is above 2147483647, the largest signed 32-bit value. The oversized parts in the
  // table raise nothing, as there the texts are equal or an earlier part has already decided.
  EXPECT_THROW(CompareVersions("3000000000", "1"), platform::EIntOverflow);
  try {
    CompareVersions("3000000000", "1");
  } catch (const platform::Exception& e) {
    EXPECT_EQ(e.message(), "Integer overflow");
  }
}

// Only the backslash separates. A slash or a colon stays part of the name, and a path without a
// backslash is returned whole.
TEST(SelfName, NameIsBehindTheLastBackslash) {
  EXPECT_EQ(selfname::NameFromPath("C:\\Program Files\\Host\\iPlimoX.dll"), "iPlimoX.dll");
  EXPECT_EQ(selfname::NameFromPath("iPlimoX.dll"), "iPlimoX.dll");
  EXPECT_EQ(selfname::NameFromPath("a/b:c.dll"), "a/b:c.dll");
  EXPECT_EQ(selfname::NameFromPath(""), "");
  // In a program the module is the program itself.
  char exe[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, exe, MAX_PATH);
  // The expected path is built from the returned length n, which does not count the terminating
  // zero.
  EXPECT_EQ(selfname::GetModuleSelfPathName(), std::string(exe, n));
  EXPECT_EQ(selfname::GetModuleSelfHandle(), reinterpret_cast<uint32_t>(GetModuleHandleA(nullptr)));
}
