#include "platform/seh.h"

#include <intrin.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace platform {

namespace {

std::string describe(const EXCEPTION_RECORD& rec) {
  char text[64];
  std::snprintf(text, sizeof text, "Host exception 0x%08lX", rec.ExceptionCode);
  return text;
}

struct GuardFrame {
  EXCEPTION_REGISTRATION_RECORD reg;  // must come first: the chain points here
  EXCEPTION_RECORD* caught;
  void* jump[5];  // __builtin_setjmp buffer
};

EXCEPTION_DISPOSITION __cdecl guardHandler(EXCEPTION_RECORD* rec, void* frame, CONTEXT*, void*) {
  if (rec->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) return ExceptionContinueSearch;
  auto* g = static_cast<GuardFrame*>(frame);
  *g->caught = *rec;
  g->caught->ExceptionRecord = nullptr;  // the chained record lives on the dying stack
  // Run the handlers of the frames above ours (the host's), then jump back.
  RtlUnwind(frame, nullptr, rec, nullptr);
  __builtin_longjmp(g->jump, 1);
}

// The message of the last exception raised to the host on this thread; it
// must outlive RaiseException, since the host may unwind past our frames.
// A plain buffer: a thread-local with a destructor would keep the module
// loaded until the host's thread ends.
struct MessageBuffer {
  char text[512];
  std::size_t size;
  void assign(const char* s, std::size_t n) {
    size = std::min(n, sizeof text);
    std::memcpy(text, s, size);
  }
  void assign(const std::string& s) { assign(s.data(), s.size()); }
};
thread_local MessageBuffer lastMessage;

}  // namespace

EHostException::EHostException(const EXCEPTION_RECORD& rec)
    : Exception(describe(rec)),
      code_(rec.ExceptionCode),
      flags_(rec.ExceptionFlags),
      count_(std::min<DWORD>(rec.NumberParameters, EXCEPTION_MAXIMUM_PARAMETERS)) {
  std::copy_n(rec.ExceptionInformation, count_, params_.begin());
}

namespace detail {

__attribute__((noinline)) bool runGuarded(void (*fn)(void*), void* ctx, EXCEPTION_RECORD* caught) {
  // volatile: the frame must be re-read after the longjmp.
  volatile GuardFrame g{};
  auto* frame = const_cast<GuardFrame*>(&g);
  frame->caught = caught;
  frame->reg.Handler = reinterpret_cast<PEXCEPTION_ROUTINE>(&guardHandler);
  frame->reg.Next = reinterpret_cast<EXCEPTION_REGISTRATION_RECORD*>(__readfsdword(0));
  if (__builtin_setjmp(frame->jump) == 0) {
    __writefsdword(0, reinterpret_cast<DWORD>(&frame->reg));
    fn(ctx);
    __writefsdword(0, reinterpret_cast<DWORD>(frame->reg.Next));
    return true;
  }
  __writefsdword(0, reinterpret_cast<DWORD>(frame->reg.Next));
  return false;
}

void raiseToHost(std::exception_ptr e) {
  DWORD code = kPluginExceptionCode;
  DWORD count = 2;
  ULONG_PTR params[EXCEPTION_MAXIMUM_PARAMETERS] = {};
  try {
    std::rethrow_exception(e);
  } catch (const EHostException& host) {
    // Non-continuable whatever its own flags: a handler that continued it
    // would have the export return as if it had succeeded.
    code = host.code();
    count = host.paramCount();
    std::copy_n(host.params().begin(), count, params);
  } catch (const Exception& ours) {
    lastMessage.assign(ours.message());
  } catch (const std::bad_alloc&) {
    lastMessage.assign("Out of memory", 13);
  } catch (const std::exception& other) {
    lastMessage.assign(other.what(), std::strlen(other.what()));
  } catch (...) {
    lastMessage.assign("Unknown exception", 17);
  }
  if (code == kPluginExceptionCode) {
    params[0] = reinterpret_cast<ULONG_PTR>(lastMessage.text);
    params[1] = lastMessage.size;
  }
  e = nullptr;  // nothing of ours stays referenced while the host handles it
  RaiseException(code, EXCEPTION_NONCONTINUABLE, count, params);
}

}  // namespace detail
}  // namespace platform
