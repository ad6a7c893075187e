// The exports of the built DLLs, called by ordinal with the host's calling
// conventions, the framework answering through the host stand-in. The test
// DLL carries the framework with a server-serving class that counts its
// initialisations; iPlimoX.dll is examined for its export table, imports and
// the exports that need no worker.
#include <gtest/gtest.h>
#include <intrin.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "abicall.h"
#include "framework/mv8intf.h"
#include "framework/regdllc.h"
#include "hostcallback.h"
#include "platform/handle.h"
#include "platform/seh.h"
#include "support/agentstub.h"
#include "support/handlecount.h"
#include "support/peimage.h"
#include "support/testfiles.h"

using hoststub::callReg;
using hoststub::callStd;
using hoststub::Fault;
using hoststub::HostCallback;
using hoststub::Op;
using platform::EHostException;
using platform::guardHost;

namespace {

struct Dll {
  HMODULE h = nullptr;
  explicit Dll(const char* name) : h(LoadLibraryA(name)) {}
  ~Dll() {
    if (h) FreeLibrary(h);
  }
  void* at(int ordinal) const {
    return reinterpret_cast<void*>(GetProcAddress(h, MAKEINTRESOURCEA(ordinal)));
  }
};

using Init = mv8::tInitFunc;
using Get = mv8::tInterfaceError(MV8_STD*)(int32_t*, mv8::iMV8InterfaceCallBack*, int32_t, void**);
using Events = mv8::tGetMV8InterfaceEvents;
using Control = int(__cdecl*)(int, int);

// The test DLL, loaded once for the program (DONEDLL pins it in one test).
class TestDll : public ::testing::Test {
 protected:
  static Dll& dll() {
    static Dll d("testintf.dll");
    return d;
  }
  void SetUp() override {
    ASSERT_NE(dll().h, nullptr);
    control = reinterpret_cast<Control>(dll().at(7));
    server = reinterpret_cast<Get>(dll().at(6));
    client = reinterpret_cast<Get>(dll().at(5));
    done = reinterpret_cast<mv8::tDoneDLLProc>(dll().at(1));
    host.setIntSys(0, "#SYS#CheckDBVersion", 89);
  }
  void TearDown() override {
    done();  // drops the callback before `host` goes
  }
  mv8::tInterfaceError request(int32_t number, void** var, int32_t version = 22) {
    return server(&version, host.iface(), number, var);
  }
  int initCount() { return control(0, 0); }
  int registered() { return control(4, 0); }

  HostCallback host;
  Control control{};
  Get server{};
  Get client{};
  mv8::tDoneDLLProc done{};
};

mv8::iMV8ServerInterface* asServer(void* p) { return static_cast<mv8::iMV8ServerInterface*>(p); }

// A handler of the host's that answers "continue" to the first exception
// that reaches it and lets every later one pass on.
struct ContinueFrame {
  EXCEPTION_REGISTRATION_RECORD reg;  // first: the chain points here
  int continues;
};

EXCEPTION_DISPOSITION __cdecl continueOnce(EXCEPTION_RECORD* rec, void* frame, CONTEXT*, void*) {
  if (rec->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) return ExceptionContinueSearch;
  auto* f = static_cast<ContinueFrame*>(frame);
  if (f->continues == 0) return ExceptionContinueSearch;
  --f->continues;
  return ExceptionContinueExecution;
}

template <class F>
__attribute__((noinline)) auto continuingOnce(F f) {
  volatile ContinueFrame frame{};
  auto* fr = const_cast<ContinueFrame*>(&frame);
  fr->continues = 1;
  fr->reg.Handler = reinterpret_cast<PEXCEPTION_ROUTINE>(&continueOnce);
  fr->reg.Next = reinterpret_cast<EXCEPTION_REGISTRATION_RECORD*>(__readfsdword(0));
  __writefsdword(0, reinterpret_cast<DWORD>(&fr->reg));
  auto result = f();
  __writefsdword(0, reinterpret_cast<DWORD>(fr->reg.Next));
  return result;
}

// How long a thread may make no progress before the test calls it a
// deadlock: only a fault makes it that long, however loaded the machine.
constexpr ULONGLONG kDeadlockMs = 60000;

// A deadlock leaves threads that cannot be joined: say so and end.
[[noreturn]] void endAsDeadlock(const char* what) {
  std::fprintf(stderr, "deadlock: %s\n", what);
  std::fflush(stderr);
  TerminateProcess(GetCurrentProcess(), 3);
  for (;;) Sleep(INFINITE);
}

}  // namespace

TEST(ExportTable, NamesOrdinalsImportsAndExceptionHandling) {
  Dll dll("iPlimoX.dll");
  ASSERT_NE(dll.h, nullptr);
  std::map<std::string, int> expected = {{"DONEDLL", 1},
                                         {"INITDLL", 2},
                                         {"MV8InterfaceClientEvents", 3},
                                         {"MV8InterfaceServerEvents", 4},
                                         {"GetMV8ClientInterface", 5},
                                         {"GetMV8ServerInterface", 6}};
  testing_support::PeImage image(dll.h);
  EXPECT_EQ(image.exportOrdinals(), expected);
  EXPECT_EQ(image.exportedFunctionCount(), expected.size());
  EXPECT_EQ(image.exportModuleName(), "iPlimoX.dll");
  std::set<std::string> dlls;
  for (const auto& import : image.imports()) {
    std::string name = import.dll;
    for (auto& c : name) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    dlls.insert(name);
  }
  EXPECT_EQ(dlls, (std::set<std::string>{"ADVAPI32.DLL", "KERNEL32.DLL", "MSVCRT.DLL"}));
  EXPECT_EQ(image.headers().OptionalHeader.DllCharacteristics & IMAGE_DLLCHARACTERISTICS_NO_SEH, 0);
  // Stripped of everything: the symbols are in the debug file only. The
  // pointer still leads to the string table that names the debug link's
  // section (a name longer than eight bytes).
  EXPECT_EQ(image.headers().FileHeader.NumberOfSymbols, 0u);
}

TEST(ExportConventions, EachExportRemovesItsOwnArguments) {
  Dll dll("iPlimoX.dll");
  mv8::tDLLInfo info{};
  int32_t error = -7;
  auto r = callReg(dll.at(2), 0, 0, 3,
                   {0xFFFF, reinterpret_cast<uint32_t>(&info), reinterpret_cast<uint32_t>(&error)});
  EXPECT_EQ(r.stackRemoved, 12);
  EXPECT_EQ(r.eax & 0xFF, 1u);
  EXPECT_EQ(error, -7);
  EXPECT_EQ(info.DLLtype, 3);
  EXPECT_EQ(info.DLLVersion, 1);

  r = callReg(dll.at(2), 0, 0, 2, {0, reinterpret_cast<uint32_t>(&info), reinterpret_cast<uint32_t>(&error)});
  EXPECT_EQ(r.stackRemoved, 12);
  EXPECT_EQ(r.eax & 0xFF, 0u);
  EXPECT_EQ(error, 114);

  uint32_t events = 0xDEADBEEF;
  for (int32_t number : {0, 7, -1}) {
    r = callStd(dll.at(4), {static_cast<uint32_t>(number), reinterpret_cast<uint32_t>(&events)});
    EXPECT_EQ(r.stackRemoved, 8);
    EXPECT_EQ(events, 16777216u);
    events = 0xDEADBEEF;
    r = callStd(dll.at(3), {static_cast<uint32_t>(number), reinterpret_cast<uint32_t>(&events)});
    EXPECT_EQ(r.stackRemoved, 8);
    EXPECT_EQ(events, 0u);
  }

  HostCallback host;
  int32_t version = 23;
  void* var = nullptr;
  r = callStd(dll.at(6), {reinterpret_cast<uint32_t>(&version), reinterpret_cast<uint32_t>(host.iface()), 1,
                          reinterpret_cast<uint32_t>(&var)});
  EXPECT_EQ(r.stackRemoved, 16);
  EXPECT_EQ(r.eax, 3u);
  EXPECT_EQ(version, 22);
  version = 23;
  r = callStd(dll.at(5), {reinterpret_cast<uint32_t>(&version), reinterpret_cast<uint32_t>(host.iface()), 1,
                          reinterpret_cast<uint32_t>(&var)});
  EXPECT_EQ(r.stackRemoved, 16);
  EXPECT_EQ(r.eax, 3u);
  r = callReg(dll.at(1), 0, 0, 0, {});
  EXPECT_EQ(r.stackRemoved, 0);
  EXPECT_EQ(host.refCount(), 0u);  // DONEDLL dropped the stored callback
}

TEST(ExportTable, ModuleUnloadsAfterAnExceptionReachedTheHost) {
  {
    Dll dll("iPlimoX.dll");
    HostCallback host;
    int32_t version = 22;
    void* var = nullptr;
    auto client = reinterpret_cast<Get>(dll.at(5));
    EXPECT_THROW(guardHost([&] { return client(&version, host.iface(), 1, &var); }), EHostException);
    reinterpret_cast<mv8::tDoneDLLProc>(dll.at(1))();
  }
  EXPECT_EQ(GetModuleHandleA("iPlimoX.dll"), nullptr);
}

TEST(InitDll, RecordBytesAndTypes) {
  Dll dll("iPlimoX.dll");
  auto init = reinterpret_cast<Init>(dll.at(2));
  struct Case {
    int32_t type;
    bool ok;
  } cases[] = {{3, true}, {0, true}, {1, false}, {2, false}, {-1, false}};
  for (const auto& c : cases) {
    mv8::tDLLInfo info;
    std::memset(&info, 0x5A, sizeof info);
    mv8::tDLLInfo before = info;
    int32_t error = 1234;
    EXPECT_EQ(init(0xFFFFFFFF, reinterpret_cast<void*>(1), c.type, &error, &info, 65535) != 0, c.ok)
        << c.type;
    EXPECT_EQ(error, c.ok ? 1234 : 114);
    auto* a = reinterpret_cast<const unsigned char*>(&info);
    auto* b = reinterpret_cast<const unsigned char*>(&before);
    for (std::size_t i = 0; i < sizeof info; ++i) {
      if (c.ok && i >= 8 && i <= 13) continue;
      ASSERT_EQ(a[i], b[i]) << "type " << c.type << " byte " << i;
    }
    if (c.ok) {
      EXPECT_EQ(info.DLLtype, 3);
      EXPECT_EQ(info.DLLVersion, 1);
    }
  }
}

TEST_F(TestDll, VersionChecks) {
  void* var = reinterpret_cast<void*>(0x77);
  struct Case {
    int32_t version;
    std::vector<hoststub::IntAnswer> checkDB;
    mv8::tInterfaceError result;
  } cases[] = {
      {23, {hoststub::IntAnswer::of(89)}, 3},  {22, {hoststub::IntAnswer::of(88)}, 11},
      {22, {hoststub::IntAnswer::none()}, 11}, {0, {hoststub::IntAnswer::of(88)}, 11},
      {-1, {hoststub::IntAnswer::of(-5)}, 11},
  };
  for (const auto& c : cases) {
    host.clearCalls();
    host.setIntSys(0, "#SYS#CheckDBVersion", c.checkDB);
    int32_t v = c.version;
    EXPECT_EQ(server(&v, host.iface(), 1, &var), c.result) << c.version;
    EXPECT_EQ(v, c.result == 3 ? 22 : c.version);
    EXPECT_EQ(var, reinterpret_cast<void*>(0x77));
    EXPECT_EQ(registered(), 0);
    EXPECT_EQ(control(5, 0), reinterpret_cast<int>(host.iface())) << "callback stored even when failing";
    if (c.result == 3) {
      EXPECT_TRUE(host.callsOf(Op::GetIntSysParameter).empty());
    }
  }
  // A client request makes no CheckDB query.
  host.clearCalls();
  int32_t v = 23;
  EXPECT_EQ(client(&v, host.iface(), 1, &var), 3);
  EXPECT_TRUE(host.callsOf(Op::GetIntSysParameter).empty());
}

TEST_F(TestDll, OneObjectPerNumberInitialisedOnce) {
  int before = initCount();
  void* a = nullptr;
  void* b = nullptr;
  ASSERT_EQ(request(7, &a), 0);
  ASSERT_EQ(request(7, &b), 0);
  EXPECT_EQ(a, b);
  EXPECT_EQ(initCount(), before + 1);
  EXPECT_EQ(registered(), 1);
  // Handing out into a variable that already holds the object keeps its count.
  ASSERT_EQ(request(7, &b), 0);
  EXPECT_EQ(asServer(a)->AddRef(), 3u);
  asServer(a)->Release();
  asServer(a)->Release();
  asServer(b)->Release();
  EXPECT_EQ(registered(), 0);
  void* c = nullptr;
  ASSERT_EQ(request(7, &c), 0);
  EXPECT_EQ(initCount(), before + 2);
  asServer(c)->Release();
}

TEST_F(TestDll, FailedInitialiseLeavesNothing) {
  control(1, 5);
  void* var = nullptr;
  EXPECT_EQ(request(3, &var), 5);
  control(1, 0);
  EXPECT_EQ(var, nullptr);
  EXPECT_EQ(registered(), 0);
  int before = initCount();
  ASSERT_EQ(request(3, &var), 0);
  EXPECT_EQ(initCount(), before + 1);
  asServer(var)->Release();
}

TEST_F(TestDll, InterfaceInformationAndErrorFormats) {
  void* var = nullptr;
  ASSERT_EQ(request(-12, &var), 0);
  auto* s = asServer(var);
  struct Case {
    int32_t param;
    const char* text;  // null: the variable is left alone, no call
  } cases[] = {{-1, "1"},     {-3, "22"},   {-4, "testintf.dll"}, {-7, "-12"},  {-2, nullptr},
               {-6, nullptr}, {0, nullptr}, {1, nullptr},         {-8, nullptr}};
  for (const auto& c : cases) {
    host.clearCalls();
    mv8::HostString str = reinterpret_cast<mv8::HostString>(0x55);
    s->GetInterfaceInfo(c.param, &str);
    auto allocs = host.callsOf(Op::AllocateString);
    if (!c.text) {
      EXPECT_EQ(str, reinterpret_cast<mv8::HostString>(0x55)) << c.param;
      EXPECT_TRUE(allocs.empty()) << c.param;
      continue;
    }
    ASSERT_EQ(allocs.size(), 1u) << c.param;
    auto block = host.hostString(str);
    ASSERT_TRUE(block) << c.param;
    EXPECT_EQ(block->bytes, c.text);
    EXPECT_TRUE(block->guardIntact) << "no terminating zero";
  }
  char buf[20];
  std::memset(buf, 'x', sizeof buf);
  s->GetErrorMessageFormat(5, buf, 14);
  EXPECT_EQ(std::string(buf, 16), std::string("Exception \"%s\"\0x", 16));
  try {
    guardHost([&] { s->GetErrorMessageFormat(5, buf, -1); });
    ADD_FAILURE() << "no exception";
  } catch (const EHostException& e) {
    EXPECT_EQ(e.code(), platform::kPluginExceptionCode);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(e.params()[0]), e.params()[1]), "Range check error");
  }
  const char* params[5] = {};
  s->GetLastErrorParams(&params);
  for (auto* p : params) EXPECT_STREQ(p, "");
  s->Release();
}

TEST_F(TestDll, LatestCallbackServesEveryObject) {
  void* var = nullptr;
  ASSERT_EQ(request(1, &var), 0);
  HostCallback second;
  second.setIntSys(0, "#SYS#CheckDBVersion", 89);
  int32_t v = 22;
  void* other = nullptr;
  ASSERT_EQ(server(&v, second.iface(), 2, &other), 0);
  mv8::HostString str = nullptr;
  asServer(var)->GetInterfaceInfo(-7, &str);
  EXPECT_TRUE(host.callsOf(Op::AllocateString).empty());
  EXPECT_EQ(second.callsOf(Op::AllocateString).size(), 1u);
  asServer(var)->Release();
  asServer(other)->Release();
  done();
  EXPECT_EQ(second.refCount(), 0u);
}

TEST_F(TestDll, ClientRequestFailsWithoutLeavingAnObject) {
  void* var = reinterpret_cast<void*>(0x99);
  int32_t v = 22;
  try {
    guardHost([&] { return client(&v, host.iface(), 4, &var); });
    ADD_FAILURE() << "no exception";
  } catch (const EHostException& e) {
    EXPECT_EQ(e.code(), platform::kPluginExceptionCode);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(e.params()[0]), e.params()[1]),
              "Interface not supported");
  }
  EXPECT_EQ(var, reinterpret_cast<void*>(0x99));
  EXPECT_EQ(registered(), 0);
  EXPECT_EQ(host.refCount(), 1u) << "only the stored reference remains";

  // With a server object of the number registered, it stays as it was.
  void* srv = nullptr;
  ASSERT_EQ(request(4, &srv), 0);
  EXPECT_THROW(guardHost([&] { return client(&v, host.iface(), 4, &var); }), EHostException);
  EXPECT_EQ(registered(), 1);
  EXPECT_EQ(asServer(srv)->AddRef(), 2u);
  asServer(srv)->Release();
  asServer(srv)->Release();
}

TEST_F(TestDll, HostExceptionPassesThroughWithItsOwnCode) {
  host.setFault(Op::GetIntSysParameter, Fault::raise(0xE0001234, 0, {11, 22}));
  void* var = nullptr;
  try {
    guardHost([&] { return request(5, &var); });
    ADD_FAILURE() << "no exception";
  } catch (const EHostException& e) {
    EXPECT_EQ(e.code(), 0xE0001234u);
    ASSERT_EQ(e.paramCount(), 2u);
    EXPECT_EQ(e.params()[1], 22u);
  }
  EXPECT_EQ(var, nullptr);
  EXPECT_EQ(registered(), 0);
  EXPECT_EQ(host.refCount(), 1u) << "the export gave its reference back";
  host.clearFaults();

  // An access violation inside AllocateString reaches the host too.
  ASSERT_EQ(request(5, &var), 0);
  host.setFault(Op::AllocateString, Fault::accessViolation());
  mv8::HostString str = nullptr;
  try {
    guardHost([&] { asServer(var)->GetInterfaceInfo(-1, &str); });
    ADD_FAILURE() << "no exception";
  } catch (const EHostException& e) {
    EXPECT_EQ(e.code(), static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION));
  }
  host.clearFaults();
  EXPECT_EQ(host.refCount(), 1u);
  asServer(var)->Release();
}

TEST_F(TestDll, NullCallbackIsAHostThatAnswersNothing) {
  void* var = nullptr;
  int32_t v = 22;
  EXPECT_EQ(server(&v, nullptr, 1, &var), 11);
  EXPECT_EQ(control(5, 0), 0);
  EXPECT_THROW(guardHost([&] { return client(&v, nullptr, 1, &var); }), EHostException);
  EXPECT_EQ(registered(), 0);
}

TEST_F(TestDll, MinimumMidServVersion) {
  struct Restore {
    Control control;
    ~Restore() { control(6, 0); }
  } restore{control};
  control(6, reinterpret_cast<int>("7.5"));
  struct Case {
    std::vector<hoststub::TextAnswer> midServ;
    std::vector<hoststub::IntAnswer> checkDB;
    mv8::tInterfaceError result;
  } cases[] = {
      {{hoststub::TextAnswer::text("7.4.9")}, {hoststub::IntAnswer::of(89)}, 10},
      {{hoststub::TextAnswer::text("7.5")}, {hoststub::IntAnswer::of(89)}, 0},
      {{hoststub::TextAnswer::text("7.5.0")}, {hoststub::IntAnswer::of(89)}, 0},
      {{hoststub::TextAnswer::text("7.10")}, {hoststub::IntAnswer::of(89)}, 0},
      {{hoststub::TextAnswer::none()}, {hoststub::IntAnswer::of(89)}, 10},
      // The MidServ check comes first: no CheckDB read after it failed.
      {{hoststub::TextAnswer::text("7.4")}, {hoststub::IntAnswer::of(88)}, 10},
      {{hoststub::TextAnswer::text("7.5")}, {hoststub::IntAnswer::of(88)}, 11},
  };
  for (const auto& c : cases) {
    const std::string what = c.midServ[0].bytes.value_or("(no answer)");
    HostCallback h;
    h.setStrSys(0, "#SYS#MidServVersion", c.midServ);
    h.setIntSys(0, "#SYS#CheckDBVersion", c.checkDB);
    int32_t v = 22;
    void* var = nullptr;
    EXPECT_EQ(server(&v, h.iface(), 20, &var), c.result) << what;
    auto reads = h.callsOf(Op::GetStrSysParameter);
    ASSERT_EQ(reads.size(), 1u) << what;
    EXPECT_EQ(reads[0].cash, 0);
    EXPECT_EQ(h.callsOf(Op::GetIntSysParameter).size(), c.result == 10 ? 0u : 1u) << what;
    EXPECT_EQ(control(5, 0), reinterpret_cast<int>(h.iface())) << what;
    EXPECT_EQ(var != nullptr, c.result == 0) << what;
    if (var) asServer(var)->Release();
    done();
  }
}

TEST_F(TestDll, ProtocolVersionZeroAcceptsEveryVersion) {
  struct Restore {
    Control control;
    ~Restore() { control(7, 22); }
  } restore{control};
  control(7, 0);
  for (int32_t asked : {1000, 23, 22, 0, -1}) {
    int32_t v = asked;
    void* var = nullptr;
    EXPECT_EQ(server(&v, host.iface(), 21, &var), 0) << asked;
    EXPECT_EQ(v, asked);
    ASSERT_NE(var, nullptr);
    mv8::HostString str = nullptr;
    asServer(var)->GetInterfaceInfo(-3, &str);
    EXPECT_EQ(host.hostString(str)->bytes, "0");
    asServer(var)->Release();
  }
}

// A host that continues the exception we raise to it gets the system's
// non-continuable error, never a 0 with an empty interface variable.
TEST_F(TestDll, ContinuedHostExceptionIsNotASuccess) {
  host.setFault(Op::GetIntSysParameter, Fault::raise(0xE0001234, 0, {1}).onlyOnCall(1));
  void* var = nullptr;
  mv8::tInterfaceError result = -1;
  try {
    guardHost([&] { result = continuingOnce([&] { return request(6, &var); }); });
    ADD_FAILURE() << "the request returned " << result << " with the variable " << var;
  } catch (const EHostException& e) {
    EXPECT_EQ(e.code(), static_cast<DWORD>(STATUS_NONCONTINUABLE_EXCEPTION));
  }
  EXPECT_EQ(var, nullptr);
  EXPECT_EQ(registered(), 0);
}

// A host whose AddRef and Release take its own lock, held by a host thread
// that makes requests meanwhile, while another host thread has the plug-in
// read the callback: nothing of ours may wait for that lock under our own.
TEST_F(TestDll, HostLockInReferenceCountingDoesNotDeadlock) {
  void* var = nullptr;
  ASSERT_EQ(request(9, &var), 0);
  const ULONG countBefore = host.refCount();
  host.lockReferenceCounting(true);
  // A number of rounds each, not a time: a loaded machine takes longer, and
  // the host's record of every call stays bounded.
  constexpr int kRounds = 300000;
  std::atomic<int> requests{0}, reads{0};
  std::thread requester([&] {
    while (requests < kRounds) {
      std::lock_guard hostLock(host.hostLock());
      void* other = nullptr;
      if (request(9, &other) == 0) asServer(other)->Release();
      ++requests;
    }
  });
  std::thread reader([&] {
    while (reads < kRounds) {
      mv8::HostString str = nullptr;
      asServer(var)->GetInterfaceInfo(-7, &str);
      ++reads;
    }
  });
  // Only a thread that makes no progress for kDeadlockMs is stuck.
  ULONGLONG requestsMoved = GetTickCount64(), readsMoved = requestsMoved;
  int lastRequests = 0, lastReads = 0;
  while (requests < kRounds || reads < kRounds) {
    Sleep(50);
    const ULONGLONG now = GetTickCount64();
    if (requests != lastRequests || requests == kRounds) requestsMoved = now;
    if (reads != lastReads || reads == kRounds) readsMoved = now;
    lastRequests = requests;
    lastReads = reads;
    if (now - std::min(requestsMoved, readsMoved) > kDeadlockMs) {
      std::fprintf(stderr, "%d requests and %d reads\n", lastRequests, lastReads);
      endAsDeadlock("a requester or a reader no longer moves on");
    }
  }
  requester.join();
  reader.join();
  host.lockReferenceCounting(false);
  EXPECT_EQ(host.refCount(), countBefore) << "only the stored callback is counted";
  asServer(var)->Release();
  done();
  EXPECT_EQ(host.refCount(), 0u);
}

// An object registered while DONEDLL runs is either kept (found by a later
// request) or dropped with the module kept loaded; never dropped unpinned.
TEST_F(TestDll, DoneDllKeepsTheModuleLoadedForEveryObjectItDrops) {
  int droppedUnpinned = 0, dropped = 0, delay = 0;
  for (int i = 0; i < 3000 && droppedUnpinned == 0; ++i) {
    const int loads = testing_support::moduleLoadCount(dll().h);
    std::atomic<int> ready{0};
    void* var = nullptr;
    std::thread requester([&] {
      ++ready;
      while (ready < 2) {
      }
      request(100 + i % 50, &var);
    });
    ++ready;
    while (ready < 2) {
    }
    // DONEDLL starts after a delay that homes in on the registration: later
    // while the request registers after the clear, sooner while before, so
    // most rounds land where the two meet.
    for (int spin = 0; spin < delay; ++spin) asm volatile("" ::: "memory");  // kept by the compiler
    done();
    requester.join();
    // DONEDLL between the request's storing of the callback and its CheckDB
    // read leaves the read unanswered: 11, and no object; that is early, too.
    if (var == nullptr) {
      delay += 50;
      continue;
    }
    const bool kept = registered() == 1;
    delay = std::max(0, delay + (kept ? 50 : -50));
    const int pins = testing_support::moduleLoadCount(dll().h) - loads;
    if (!kept) {
      ++dropped;
      if (pins != 1) ++droppedUnpinned;
    }
    asServer(var)->Release();
    if (pins > 0) FreeLibrary(dll().h);  // give the pin back; the fixture holds the module
    done();
  }
  EXPECT_EQ(droppedUnpinned, 0) << "of " << dropped << " dropped objects";
}

// An object whose Initialize failed while a second request took it is still
// the host's: DONEDLL keeps the module loaded for it, though no request
// finds it any more.
TEST_F(TestDll, DoneDllKeepsTheModuleForAFailedObjectTheHostHolds) {
  control(8, 1);
  control(1, 5);
  host.holdCall(Op::GetStrSysParameter, 1);
  void* first = nullptr;
  mv8::tInterfaceError firstResult = -1;
  std::thread firstRequest([&] { firstResult = request(9, &first); });
  const bool held = host.waitForHeldCall(30000);
  void* second = nullptr;
  if (held) {
    EXPECT_EQ(request(9, &second), 0);
  }
  host.releaseHeldCall();
  firstRequest.join();
  control(8, 0);
  control(1, 0);
  ASSERT_TRUE(held);
  EXPECT_EQ(firstResult, 5);
  ASSERT_NE(second, nullptr);
  const int loads = testing_support::moduleLoadCount(dll().h);
  done();
  const int pins = testing_support::moduleLoadCount(dll().h) - loads;
  EXPECT_EQ(pins, 1) << "DONEDLL let the module go while the host held an object";
  EXPECT_EQ(asServer(second)->Release(), 0u);
  if (pins > 0) FreeLibrary(dll().h);  // give the pin back; the fixture holds the module
}

namespace {
// Two host threads meet while one of them unloads a DLL: inside its DllMain,
// holding the loader lock, it lets the other call DONEDLL, waits until that
// one waits for the loader lock, and releases its last reference to our
// object then.
struct LoaderLockMeeting {
  mv8::tDoneDLLProc done;
  void* object;
  platform::UniqueHandle doneStarts{CreateEventA(nullptr, TRUE, FALSE, nullptr)};
  bool heldTheLoaderLock = false;
  bool doneDllWaitedForIt = false;
};

void __cdecl releaseInsideDllMain(void* arg) {
  auto& m = *static_cast<LoaderLockMeeting*>(arg);
  const testing_support::LoaderLockState alone = testing_support::loaderLockState();
  m.heldTheLoaderLock = alone.owner == GetCurrentThreadId();
  SetEvent(m.doneStarts.get());
  const ULONGLONG start = GetTickCount64();
  while (testing_support::loaderLockState().lockCount == alone.lockCount &&
         GetTickCount64() - start < kDeadlockMs)
    Sleep(1);
  m.doneDllWaitedForIt = testing_support::loaderLockState().lockCount != alone.lockCount;
  asServer(m.object)->Release();  // the destructor takes our module lock
}
}  // namespace

// A host package's finalization inside DllMain releases our object while
// another host thread runs DONEDLL, whose module reference waits for the
// loader lock: DONEDLL must not hold what the release needs meanwhile.
TEST_F(TestDll, ReleaseInsideDllMainDuringDoneDllDoesNotDeadlock) {
  LoaderLockMeeting m{done, nullptr};
  ASSERT_EQ(request(30, &m.object), 0);
  Dll detaching("detachcall.dll");
  ASSERT_NE(detaching.h, nullptr);
  using SetDetachCall = void(__cdecl*)(void (*)(void*), void*);
  reinterpret_cast<SetDetachCall>(reinterpret_cast<void*>(GetProcAddress(detaching.h, "SetDetachCall")))(
      &releaseInsideDllMain, &m);
  const int loads = testing_support::moduleLoadCount(dll().h);
  // Both threads exist before the loader lock is taken: none can start under it.
  platform::UniqueHandle doneEnded(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  platform::UniqueHandle unloadEnded(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  platform::UniqueHandle doneReady(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  std::thread doneThread([&] {
    SetEvent(doneReady.get());
    WaitForSingleObject(m.doneStarts.get(), INFINITE);
    m.done();
    SetEvent(doneEnded.get());
  });
  // Its start is over (a starting thread waits for the loader lock too).
  WaitForSingleObject(doneReady.get(), INFINITE);
  std::thread unloader([&] {
    FreeLibrary(std::exchange(detaching.h, nullptr));
    SetEvent(unloadEnded.get());
  });
  HANDLE ended[] = {doneEnded.get(), unloadEnded.get()};
  if (WaitForMultipleObjects(2, ended, TRUE, kDeadlockMs) != WAIT_OBJECT_0)
    endAsDeadlock("DONEDLL and a release inside DllMain wait for each other");
  doneThread.join();
  unloader.join();
  EXPECT_TRUE(m.heldTheLoaderLock);
  EXPECT_TRUE(m.doneDllWaitedForIt) << "DONEDLL never asked for the loader lock: the order was not forced";
  const int pins = testing_support::moduleLoadCount(dll().h) - loads;
  EXPECT_EQ(pins, 1) << "the object DONEDLL counted must keep the module";
  EXPECT_EQ(registered(), 0);
  if (pins > 0) FreeLibrary(dll().h);  // give the pin back; the fixture holds the module
}

// Last: DONEDLL with a live object pins the module for the rest of the run.
TEST_F(TestDll, ZZDoneDllKeepsTheModuleWhileAnObjectLives) {
  Dll extra("testintf.dll");  // a reference of our own that we give back
  void* var = nullptr;
  ASSERT_EQ(request(8, &var), 0);
  done();
  EXPECT_EQ(registered(), 0);
  EXPECT_EQ(host.refCount(), 0u);
  FreeLibrary(extra.h);
  extra.h = nullptr;
  FreeLibrary(dll().h);
  dll().h = nullptr;
  EXPECT_NE(GetModuleHandleA("testintf.dll"), nullptr);
  // The object still answers; its release finds no slot.
  EXPECT_EQ(asServer(var)->TimerPeriod(), 0u);
  EXPECT_EQ(asServer(var)->Release(), 0u);
  done();  // a second DONEDLL changes nothing
  // The pin holds the module; TearDown still calls into it.
}

TEST(ExportTable, FreeLibraryWithoutDoneDllReleasesTheCallbackOnce) {
  HostCallback host;
  {
    Dll dll("iPlimoX.dll");
    int32_t version = 23;
    void* var = nullptr;
    ASSERT_EQ(reinterpret_cast<Get>(dll.at(6))(&version, host.iface(), 1, &var), 3);
    EXPECT_EQ(host.refCount(), 1u);
    host.clearCalls();
  }
  EXPECT_EQ(GetModuleHandleA("iPlimoX.dll"), nullptr);
  EXPECT_EQ(host.callsOf(Op::Release).size(), 1u);
  EXPECT_EQ(host.refCount(), 0u);
}

namespace {
constexpr char kProcessEndRecord[] = "IPLIMOX_PROCESS_END_RECORD";
}

// Run by ProcessEnd.NoHostCallWhenTheProcessEndsWithThePluginLoaded in a
// process of its own: a request stores the callback, and the process ends
// without DONEDLL; the host's callback records every Release in a file.
TEST(ProcessEnd, Child) {
  const char* record = std::getenv(kProcessEndRecord);
  if (!record) GTEST_SKIP() << "runs only as the child of the test below";
  ASSERT_NE(LoadLibraryA("iPlimoX.dll"), nullptr);
  auto* host = new HostCallback;  // must outlive the module's detach
  host->recordReleasesIn(record);
  int32_t version = 23;
  void* var = nullptr;
  Dll dll("iPlimoX.dll");  // its reference is given back; the one above stays
  auto server = reinterpret_cast<Get>(dll.at(6));
  ASSERT_EQ(server(&version, host->iface(), 1, &var), 3);
  ASSERT_EQ(host->refCount(), 1u);
  platform::UniqueHandle file(CreateFileA(record, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                          nullptr, OPEN_ALWAYS, 0, nullptr));
  DWORD written = 0;
  WriteFile(file.get(), "exit\n", 5, &written, nullptr);
}

TEST(ProcessEnd, NoHostCallWhenTheProcessEndsWithThePluginLoaded) {
  testing_support::ScratchFolder folder;
  const std::string record = folder.file("releases.txt");
  testing_support::ScopedEnvironmentVariable env(kProcessEndRecord, record);
  char exe[MAX_PATH];
  GetModuleFileNameA(nullptr, exe, MAX_PATH);
  std::string command = std::string("\"") + exe + "\" --gtest_filter=ProcessEnd.Child";
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(
      CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  platform::UniqueHandle process(pi.hProcess), thread(pi.hThread);
  ASSERT_EQ(WaitForSingleObject(process.get(), 60000), WAIT_OBJECT_0);
  DWORD code = 1;
  GetExitCodeProcess(process.get(), &code);
  EXPECT_EQ(code, 0u);
  const std::string lines = testing_support::readFile(record);
  // The export's own reference, given back before it returned; nothing after the end began.
  EXPECT_EQ(lines, "Release\nexit\n");
}
