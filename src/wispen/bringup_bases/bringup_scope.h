// A bring-up object as a scoped guard: `with_bringup(object, body)` enters the object (launch),
// runs the body and exits it (teardown) whichever way the body ends. No destructor launches or
// tears anything down: leaving the scope is this explicit call.
#pragma once

#include <exception>
#include <utility>

#include "varnit/core/error.h"
#include "wispen/bringup_bases/bringup_base.h"

namespace wispen {

/// Enters `object`, runs `body(object)` and exits `object` on both paths. The body's failure goes
/// on unless exit returns true. A failure of exit replaces the body's; the body's failure becomes
/// its context. Throws what entering throws (then the body does not run and exit is not called).
template <typename Body>
void with_bringup(BringUpBase& object, Body&& body) {
  object.enter();
  try {
    std::forward<Body>(body)(object);
  } catch (...) {
    std::exception_ptr body_failure = std::current_exception();
    bool suppress = false;
    try {
      suppress = object.exit(body_failure);
    } catch (varnit::Error& exit_failure) {
      // An exit that raises the body's own failure must not make it its own context.
      if (!exit_failure.context() && std::current_exception() != body_failure) {
        exit_failure.set_context(body_failure);
      }
      throw;
    }
    if (suppress) return;
    throw;
  }
  object.exit(nullptr);
}

}  // namespace wispen
