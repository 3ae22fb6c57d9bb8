/*
 * Builds failures and describes them. The Error constructor records the exception being handled
 * and the raw stack, while kind_name and message_of rethrow a stored exception to learn its type,
 * since an exception_ptr offers no other access to it.
 */
#include "varnit/core/error.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <typeinfo>

namespace varnit {

// Kept out of line so that `skip` counts real frames.
[[gnu::noinline]] RawStack RawStack::capture(int skip) {
  // backtrace() only walks the unwind tables; symbols are resolved later, when formatting.
  constexpr int kMaxFrames = 64;
  void* buffer[kMaxFrames];
  int count = ::backtrace(buffer, kMaxFrames);
  RawStack stack;
  // Error passes skip = 1, so first is 2 and both capture() and the Error constructor are dropped.
  // If count is no greater than first, the stack stays empty.
  int first = 1 + skip;  // drop capture() itself
  for (int i = first; i < count; ++i) stack.frames.push_back(buffer[i]);
  return stack;
}

Error::Error(std::string message)
    : message_(std::move(message)),
      context_(std::current_exception()),
      stack_(RawStack::capture(1)) {}

Error& Error::with_cause(std::exception_ptr cause) noexcept {
  cause_ = cause;
  suppress_context_ = true;
  return *this;
}

namespace {
std::string demangle(const char* mangled) {
  int status = 0;
  // __cxa_demangle allocates its result with malloc, hence std::free as the deleter.
  std::unique_ptr<char, void (*)(void*)> out(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(mangled);
}
}  // namespace

std::string kind_name(std::exception_ptr failure) {
  if (!failure) return "";
  try {
    std::rethrow_exception(failure);
  } catch (const Error& e) {
    return e.kind();
  } catch (const std::exception& e) {
    return demangle(typeid(e).name());
  } catch (const KeyboardInterrupt&) {
    return "KeyboardInterrupt";
  } catch (const ExitRequest&) {
    return "ExitRequest";
  } catch (...) {
    return "UnknownException";
  }
}

std::string message_of(std::exception_ptr failure) {
  if (!failure) return "";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const ExitRequest& e) {
    return std::to_string(e.code);
  } catch (const KeyboardInterrupt& e) {
    if (e.signo == SIGINT) return "";
    // Gives "TERM" for SIGTERM, and null for a number without a name, which then reads "signal N".
    const char* abbrev = ::sigabbrev_np(e.signo);
    return abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(e.signo);
  } catch (...) {
    return "";
  }
}

}  // namespace varnit
