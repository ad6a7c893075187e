#pragma once
// The bridge between C++ exceptions and Windows structured exceptions.
//
// Into the host: guardHost() runs a call into the host; a structured exception
// raised there (or an access violation) becomes EHostException here, so our
// destructors run. Out to the host: hostBoundary() runs the body of an export
// or interface method; whatever C++ exception leaves it is raised to the host
// as a structured exception, never unwound into the host's frames.
#include <windows.h>

#include <array>
#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/exceptions.h"

namespace platform {

// Our own structured exception code: an application code (customer bit set).
// Parameter 0: address of the message (8-bit text, not zero-terminated);
// parameter 1: its length in bytes.
constexpr DWORD kPluginExceptionCode = 0xE0504C58;  // 'PLX'

// A structured exception caught in a call into the host.
class EHostException : public Exception {
 public:
  explicit EHostException(const EXCEPTION_RECORD& rec);
  DWORD code() const { return code_; }
  DWORD flags() const { return flags_; }
  const std::array<ULONG_PTR, EXCEPTION_MAXIMUM_PARAMETERS>& params() const { return params_; }
  DWORD paramCount() const { return count_; }

 private:
  DWORD code_;
  DWORD flags_;
  DWORD count_;
  std::array<ULONG_PTR, EXCEPTION_MAXIMUM_PARAMETERS> params_{};
};

namespace detail {
// Runs fn(ctx) with an exception registration record of ours on top of the
// fs:[0] chain. Answers false, with the record copied into *caught, when a
// structured exception was raised inside; fn must not let a C++ exception out.
bool runGuarded(void (*fn)(void*), void* ctx, EXCEPTION_RECORD* caught);

// Raises e to the host as a non-continuable structured exception; a host
// handler that continues it gets the system's non-continuable exception.
void raiseToHost(std::exception_ptr e);
}  // namespace detail

// Calls f() (a call into the host). A structured exception raised inside
// becomes EHostException; C++ exceptions thrown by f pass unchanged.
template <class F>
auto guardHost(F&& f) -> decltype(f()) {
  using R = decltype(f());
  struct Ctx {
    std::remove_reference_t<F>* f;
    std::conditional_t<std::is_void_v<R>, int, R> result{};
    std::exception_ptr error;
  } ctx{&f, {}, {}};
  auto thunk = [](void* p) {
    auto* c = static_cast<Ctx*>(p);
    try {
      if constexpr (std::is_void_v<R>)
        (*c->f)();
      else
        c->result = (*c->f)();
    } catch (...) {
      c->error = std::current_exception();
    }
  };
  EXCEPTION_RECORD rec;
  if (!detail::runGuarded(thunk, &ctx, &rec)) throw EHostException(rec);
  if (ctx.error) std::rethrow_exception(ctx.error);
  if constexpr (!std::is_void_v<R>) return ctx.result;
}

// Runs the body of an entry point called by the host. Nothing thrown by it
// reaches the host as a C++ exception: an EHostException is raised again with
// its own code and parameters, anything else with kPluginExceptionCode; both
// non-continuable.
template <class F>
auto hostBoundary(F&& f) noexcept -> decltype(f()) {
  std::exception_ptr error;
  try {
    return f();
  } catch (...) {
    error = std::current_exception();
  }
  // Every frame of the body has been unwound by now.
  detail::raiseToHost(std::move(error));
  if constexpr (!std::is_void_v<decltype(f())>) return decltype(f()){};
}

}  // namespace platform
