// Running out of memory as a failure that says what the process was doing, and the reserve of
// address space that lets such a failure still be reported.
//
// Where memory runs out, the failed allocation throws std::bad_alloc, and unwinding gives back what
// the step had built. The step's boundary turns that into an OutOfMemoryError naming the step
// ("out of memory while loading the clean file 'a.yaml'"), which is reported like any failure. What
// the process still holds may leave too little for the report itself (a message, a trace, a log
// record): the reserve, held from start-up on and given back at the boundary, makes room for it.
#pragma once

#include <cstddef>
#include <new>
#include <string>
#include <utility>

#include "varnit/core/error.h"

namespace varnit {

/// Memory ran out; the message says what was being done.
VARNIT_ERROR_KIND(OutOfMemoryError, Error);

/// The address space the reserve holds: room to format, log and mail one failure report.
inline constexpr size_t kMemoryReserveBytes = size_t{32} << 20;

/// Sets address space aside unless the reserve is already held. It is mapped without access and
/// never touched, so it costs no memory, only room under an address-space limit. Does nothing when
/// the room cannot be had. Every process forked from this one gives the reserve back at once: only
/// this process holds it.
void hold_memory_reserve() noexcept;

/// Gives the reserve back (nothing when none is held).
void release_memory_reserve() noexcept;

/// Whether the reserve is held.
bool memory_reserve_held() noexcept;

/// Gives the reserve back and throws OutOfMemoryError "out of memory while <doing>".
[[noreturn]] void throw_out_of_memory(const std::string& doing);

/// Runs `step` and returns what it returns; a std::bad_alloc leaving it becomes OutOfMemoryError
/// naming `doing` (an inner step's OutOfMemoryError, and any other failure, pass unchanged).
template <typename Step>
decltype(auto) while_doing(const std::string& doing, Step&& step) {
  try {
    return std::forward<Step>(step)();
  } catch (const std::bad_alloc&) {
    throw_out_of_memory(doing);
  }
}

}  // namespace varnit
