// hostdriver <dll path> [options]: loads a plug-in DLL and drives it as the
// host does (start-up query, event sets, one interface request, calls on the
// interface, release, shut-down), printing every answer and every callback
// call that the DLL made.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>

#include "abicall.h"
#include "framework/regdllc.h"
#include "hostcallback.h"
#include "platform/seh.h"

namespace {

using hoststub::HostCallback;
using hoststub::quoted;

const char kUsage[] =
    "usage: hostdriver <dll path> [options]\n"
    "  --type N          DLL type asked for by INITDLL (3)\n"
    "  --version N       protocol version of the interface request (22)\n"
    "  --number N        interface number (0)\n"
    "  --client          request the client interface instead of the server interface\n"
    "  --sys NAME=INT    integer system parameter of cash 0, e.g. --sys \"#SYS#CheckDBVersion=89\"\n"
    "  --str NAME=TEXT   text system parameter of cash 0, e.g. --str \"#SYS#DatabasePath=C:\\db\\\"\n"
    "  --own N=TEXT      own text parameter N\n"
    "  --mask-own N      print own parameter N as *** in the call log\n"
    "  --hold MS         keep the interface object alive MS milliseconds before releasing it\n"
    "exit code: 0 when the DLL was driven, 1 when an export is missing, 2 for a bad command line\n"
    "or a DLL that does not load\n";

// The settings that the driver itself needs. An empty dll means that no path was given, which
// parse() rejects at the end. maskedOwn affects only the printed log: the DLL still receives the
// real text.
struct Options {
  std::string dll;
  int32_t type = mv8::InterfaceDLLType;
  int32_t version = mv8::CurrentInterfaceProtocolVersion;
  int32_t number = 0;
  bool client = false;
  std::set<int32_t> maskedOwn;
  DWORD holdMs = 0;
};

// Leaves the process with code 2 at once, so callers need no path for a bad argument and can go on
// as if their check had passed.
[[noreturn]] void usage(const char* problem) {
  std::fprintf(stderr, "hostdriver: %s\n%s", problem, kUsage);
  std::exit(2);
}

// Base 0 lets the prefix choose the radix: 0x10 gives 16 and 010 gives 8. The empty text needs its
// own test, because strtol then stops at the terminating zero and would look like a complete parse
// of 0.
int32_t toInt(const std::string& text) {
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 0);
  if (text.empty() || *end) usage(("not a number: " + text).c_str());
  return static_cast<int32_t>(v);
}

// Splits at the first equals sign, so the value may contain more of them: A=B=C gives A and B=C.
// The value may also be empty.
std::pair<std::string, std::string> splitAssignment(const std::string& text) {
  const size_t eq = text.find('=');
  if (eq == std::string::npos) usage(("expected NAME=VALUE: " + text).c_str());
  return {text.substr(0, eq), text.substr(eq + 1)};
}

// Parameters go straight into the callback's answer table.
Options parse(int argc, char** argv, HostCallback& cb) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Moves i onto the option's value, so the loop doesn't look at it again as an argument of its
    // own. A value such as -1, or one that starts with two dashes, is therefore taken as it
    // stands.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(("missing value for " + arg).c_str());
      return argv[++i];
    };
    if (arg == "--type") {
      o.type = toInt(value());
    } else if (arg == "--version") {
      o.version = toInt(value());
    } else if (arg == "--number") {
      o.number = toInt(value());
    } else if (arg == "--client") {
      o.client = true;
    } else if (arg == "--sys") {
      const auto [name, v] = splitAssignment(value());
      cb.setIntSys(0, name, toInt(v));
    } else if (arg == "--str") {
      const auto [name, v] = splitAssignment(value());
      cb.setStrSys(0, name, v);
    } else if (arg == "--own") {
      const auto [n, v] = splitAssignment(value());
      cb.setStrOwn(toInt(n), v);
    } else if (arg == "--mask-own") {
      o.maskedOwn.insert(toInt(value()));
    } else if (arg == "--hold") {
      // Anything else that starts with two dashes is an unknown option, and a second bare argument
      // is refused too, since the path is already set by then.
      o.holdMs = toInt(value());
    } else if (arg.rfind("--", 0) == 0 || !o.dll.empty()) {
      usage(("unknown argument: " + arg).c_str());
    } else {
      o.dll = arg;
    }
  }
  if (o.dll.empty()) usage("no DLL given");
  return o;
}

void printException(const platform::EHostException& e) {
  std::printf("  structured exception 0x%08lX flags=0x%lX params=%lu", e.code(), e.flags(), e.paramCount());
  for (DWORD i = 0; i < e.paramCount(); ++i)
    std::printf(" 0x%08lX", static_cast<unsigned long>(e.params()[i]));
  std::printf("\n");
  // Only the plug-in's own exception code, with at least two parameters, is read as carrying a
  // message: the first is the text's address, the second its length. Other exceptions end with the
  // parameter list.
  if (e.code() != platform::kPluginExceptionCode || e.paramCount() < 2) return;
  const auto* text = reinterpret_cast<const char*>(e.params()[0]);
  // The length comes from the exception, so it is capped at 65536 bytes before anything is copied.
  const size_t length = std::min<size_t>(e.params()[1], 65536);
  try {
    // The copy is made inside the guard because the address may not be readable; the fault then
    // becomes a C++ exception, and the line below says so instead of ending the driver.
    const std::string message = platform::guardHost([&] { return std::string(text, length); });
    std::printf("  message: %s\n", quoted(message).c_str());
  } catch (const platform::EHostException&) {
    std::printf("  message: (unreadable)\n");
  }
}

// Runs one call into the DLL; a structured exception from it is printed.
template <class F>
bool guarded(F&& f) {
  // A false result means that the call did not return normally. Variables that the call was to
  // fill then keep their earlier values, apart from what was written before the exception, so
  // callers set them to recognisable values first.
  try {
    platform::guardHost(std::forward<F>(f));
    return true;
  } catch (const platform::EHostException& e) {
    printException(e);
    return false;
  }
}

const char* resultName(int32_t rc) {
  static const std::pair<int32_t, const char*> names[] = {
      {mv8::ierOk, "ierOk"},
      {mv8::ierNotImplemented, "ierNotImplemented"},
      {mv8::ierVersionNotSupported, "ierVersionNotSupported"},
      {mv8::ierException, "ierException"},
      {mv8::ierMidServVersionTooLow, "ierMidServVersionTooLow"},
      {mv8::ierCheckDBVersionTooLow, "ierCheckDBVersionTooLow"},
  };
  for (const auto& [code, name] : names)
    if (code == rc) return name;
  return "other";
}

// Lists the set bits in rising order: 0x15 gives {0,2,4}. The opening brace counts as one
// character, so a size above 1 means that a number is already there and a comma is needed.
std::string eventBits(mv8::tInterfaceEvents set) {
  std::string out = "{";
  for (int bit = 0; bit < 32; ++bit)
    if (set & (1u << bit)) out += (out.size() > 1 ? "," : "") + std::to_string(bit);
  return out + "}";
}

// Gives the runs of differing bytes as inclusive offsets. If bytes 0, 1, 2 and 5 differ, the
// result is 0-2,5-5. A byte overwritten with the value it already had counts as unchanged.
std::string changedBytes(const uint8_t* before, const uint8_t* after, size_t size) {
  std::string out;
  for (size_t i = 0; i < size;) {
    if (before[i] == after[i]) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < size && before[end] != after[end]) ++end;
    out += (out.empty() ? "" : ",") + std::to_string(i) + "-" + std::to_string(end - 1);
    i = end;
  }
  return out.empty() ? "none" : out;
}

class Driver {
 public:
  Driver(const Options& o, HostCallback& cb) : o_(o), cb_(cb) {}

  int run() {
    HMODULE module = LoadLibraryA(o_.dll.c_str());
    if (!module) {
      std::printf("LoadLibrary(%s) failed: error %lu\n", o_.dll.c_str(), GetLastError());
      return 2;
    }
    std::printf("loaded %s at %p\n", o_.dll.c_str(), static_cast<void*>(module));
    const bool complete = findExports(module);
    // With an export missing, none of them is called, but the module is still freed and its
    // unloading reported. An exception during a call does not alter the exit code.
    if (complete) {
      initDll(module);
      events();
      if (void* intf = requestInterface()) useInterface(static_cast<mv8::iMV8CommonInterface*>(intf));
      doneDll();
    }
    FreeLibrary(module);
    reportUnload();
    std::printf("callback reference count at the end: %lu\n", cb_.refCount());
    return complete ? 0 : 1;
  }

 private:
  // The values are the export ordinals and also the indexes into exports_. Index 0 stands for no
  // export, which is why the name table starts with an empty string.
  enum { DONEDLL = 1, INITDLL, ClientEvents, ServerEvents, ClientInterface, ServerInterface, kExports };

  bool findExports(HMODULE module) {
    static const char* const names[kExports] = {"",
                                                "DONEDLL",
                                                "INITDLL",
                                                "MV8InterfaceClientEvents",
                                                "MV8InterfaceServerEvents",
                                                "GetMV8ClientInterface",
                                                "GetMV8ServerInterface"};
    bool complete = true;
    for (int i = DONEDLL; i < kExports; ++i) {
      void* byOrdinal = reinterpret_cast<void*>(GetProcAddress(module, MAKEINTRESOURCEA(i)));
      // The ordinal decides whether an export counts as present. The name is a cross-check for the
      // printout: a missing or different name is reported but does not make the set incomplete.
      void* byName = reinterpret_cast<void*>(GetProcAddress(module, names[i]));
      std::printf("export %d %s: %p%s\n", i, names[i], byOrdinal,
                  !byOrdinal            ? " MISSING"
                  : byOrdinal == byName ? ""
                                        : " (name gives another address)");
      exports_[i] = byOrdinal;
      complete = complete && byOrdinal;
    }
    return complete;
  }

  // A module reference held by a thread that is still ending goes away
  // shortly; one that keeps the module for good does not.
  void reportUnload() {
    constexpr DWORD kWaitMs = 2000, kStepMs = 20;
    // The first look comes before any sleep, so a module that is gone at once reports 0 ms. The
    // figure adds up the 20 ms steps and is not a measured time; the last look is at 2000.
    for (DWORD waited = 0;; waited += kStepMs) {
      HMODULE still = nullptr;
      // The flag keeps this lookup from adding a reference, which would itself hold the module in
      // memory.
      GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, o_.dll.c_str(), &still);
      if (!still) {
        std::printf("after FreeLibrary the module was unloaded within %lu ms\n", waited);
        return;
      }
      if (waited >= kWaitMs) {
        std::printf("after FreeLibrary the module is still loaded after %lu ms\n", waited);
        return;
      }
      Sleep(kStepMs);
    }
  }

  void printNewCalls() {
    // Works on a copy of the log. printed_ carries over between calls, so numbering runs on
    // through the whole session; this relies on the log not being cleared meanwhile.
    const auto calls = cb_.calls();
    for (; printed_ < calls.size(); ++printed_) {
      const hoststub::Call& c = calls[printed_];
      const bool mask = c.op == hoststub::Op::GetStrOwnParameter && o_.maskedOwn.count(c.number);
      std::printf("  callback #%zu: %s\n", printed_ + 1, c.describe(mask).c_str());
    }
  }

  void initDll(HMODULE module) {
    mv8::tDLLInfo info;
    // The fill pattern and the copy taken next make it visible which bytes of the record the DLL
    // wrote, including padding and fields it left alone. The -1 in error does the same for that
    // variable.
    std::memset(&info, 0xAA, sizeof info);
    const mv8::tDLLInfo before = info;
    int32_t error = -1;
    hoststub::AbiResult r;
    const uint16_t versionNeeded = 1;
    if (!guarded([&] {
          r = hoststub::callReg(
              exports_[INITDLL], reinterpret_cast<uintptr_t>(module), 0, o_.type,
              {versionNeeded, reinterpret_cast<uintptr_t>(&info), reinterpret_cast<uintptr_t>(&error)});
        }))
      return;
    std::printf(
        "INITDLL(type %ld) -> %s (EAX=0x%08lX), removed %ld bytes; error=%ld; DLLtype=%ld DLLVersion=%u; "
        "changed bytes: %s\n",
        static_cast<long>(o_.type), (r.eax & 0xFF) ? "true" : "false", static_cast<unsigned long>(r.eax),
        static_cast<long>(r.stackRemoved), static_cast<long>(error), static_cast<long>(info.DLLtype),
        info.DLLVersion,
        changedBytes(reinterpret_cast<const uint8_t*>(&before), reinterpret_cast<const uint8_t*>(&info),
                     sizeof info)
            .c_str());
  }

  void events() {
    for (int which : {ServerEvents, ClientEvents}) {
      // A value that shows in the output when the DLL answers without writing the set. After an
      // exception the loop still asks for the other set.
      mv8::tInterfaceEvents set = 0xDEADBEEF;
      hoststub::AbiResult r;
      if (!guarded([&] { r = hoststub::callStd(exports_[which], {uint32_t(o_.number), uintptr_t(&set)}); }))
        continue;
      std::printf("%s(%ld) -> 0x%08lX %s, removed %ld bytes\n",
                  which == ServerEvents ? "MV8InterfaceServerEvents" : "MV8InterfaceClientEvents",
                  static_cast<long>(o_.number), static_cast<unsigned long>(set), eventBits(set).c_str(),
                  static_cast<long>(r.stackRemoved));
    }
  }

  void* requestInterface() {
    const char* name = o_.client ? "GetMV8ClientInterface" : "GetMV8ServerInterface";
    // A local copy, because the DLL gets its address and may write to it; the value is printed
    // again after the call.
    int32_t version = o_.version;
    void* intf = nullptr;
    hoststub::AbiResult r;
    std::printf("%s(version %ld, number %ld):\n", name, static_cast<long>(version),
                static_cast<long>(o_.number));
    const bool returned = guarded([&] {
      r = hoststub::callStd(
          exports_[o_.client ? ClientInterface : ServerInterface],
          {uintptr_t(&version), uintptr_t(cb_.iface()), uint32_t(o_.number), uintptr_t(&intf)});
    });
    printNewCalls();
    if (returned)
      std::printf("  -> %ld (%s), removed %ld bytes; version=%ld interface=%p\n", static_cast<long>(r.eax),
                  resultName(r.eax), static_cast<long>(r.stackRemoved), static_cast<long>(version), intf);
    std::printf("  callback reference count: %lu\n", cb_.refCount());
    // Returns whatever the DLL stored, even when the result code is not ierOk or the call raised.
    // Null makes run() skip the use of the interface and go straight to shut-down.
    return intf;
  }

  void useInterface(mv8::iMV8CommonInterface* intf) {
    void* common = nullptr;
    HRESULT hr = E_FAIL;
    if (guarded([&] { hr = intf->QueryInterface(&mv8::IID_iMV8CommonInterface, &common); })) {
      std::printf("QueryInterface(iMV8CommonInterface) -> 0x%08lX %p\n", hr, common);
      // Gives back the reference that the query added, so that the last Release below deals with
      // the one from the interface request alone.
      if (common) guarded([&] { static_cast<mv8::iMV8CommonInterface*>(common)->Release(); });
    }
    for (int32_t selector : {mv8::iiDLLVersion, mv8::iiProtocolVersion, mv8::iiDLLName, mv8::iiNumber}) {
      mv8::HostString text = nullptr;
      if (!guarded([&] { intf->GetInterfaceInfo(selector, &text); })) continue;
      // Looks the pointer up among the strings that the callback allocated instead of reading
      // through it, so a pointer from elsewhere is reported and not followed.
      const auto block = cb_.hostString(text);
      std::printf("GetInterfaceInfo(%ld) -> %s\n", static_cast<long>(selector),
                  !text ? "(variable untouched)"
                  : !block
                      ? "(variable holds no host string)"
                      : (quoted(block->bytes) + (block->guardIntact ? "" : " WRITTEN PAST ITS END")).c_str());
    }
    char format[256];
    // The buffer holds no zero beforehand, so a zero found later was written by the DLL. The size
    // passed is 255, one less than the buffer, while the search covers all 256 bytes.
    std::memset(format, 0xCD, sizeof format);
    if (guarded([&] { intf->GetErrorMessageFormat(mv8::ierException, format, sizeof format - 1); })) {
      const void* zero = std::memchr(format, 0, sizeof format);
      std::printf("GetErrorMessageFormat(5) -> %s\n",
                  zero ? quoted(format).c_str() : "(no terminating zero within the buffer)");
    }
    // Shows the calls made so far before the wait; calls that arrive during it appear after the
    // Release line.
    printNewCalls();
    if (o_.holdMs) {
      std::printf("holding the interface for %lu ms\n", o_.holdMs);
      Sleep(o_.holdMs);
    }
    ULONG count = 0;
    if (guarded([&] { count = intf->Release(); })) std::printf("Release -> %lu\n", count);
    printNewCalls();
  }

  void doneDll() {
    hoststub::AbiResult r;
    if (guarded([&] { r = hoststub::callReg(exports_[DONEDLL], 0, 0, 0); }))
      std::printf("DONEDLL: removed %ld bytes\n", static_cast<long>(r.stackRemoved));
    printNewCalls();
    // Printed once the interface is released and DONEDLL has run, so references still counted here
    // are ones the DLL has kept through both.
    std::printf("  callback reference count: %lu\n", cb_.refCount());
  }

  // Both are references to objects in main(), which must outlive the driver.
  const Options& o_;
  HostCallback& cb_;
  void* exports_[kExports] = {};
  size_t printed_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  // Built before parsing, which fills its answers, and destroyed after run() has freed the module,
  // so the DLL can still call it during unloading.
  HostCallback cb;
  const Options options = parse(argc, argv, cb);
  const int rc = Driver(options, cb).run();
  std::fflush(stdout);
  return rc;
}
