#include "wispen/bringup_bases/failure_chain.h"

#include <fmt/format.h>

#include <vector>

#include "varnit/core/repr.h"

namespace wispen {

ForeignError::ForeignError(std::string kind, std::string message, std::exception_ptr original)
    : Error(std::move(message)), kind_(std::move(kind)), original_(std::move(original)) {
  // Another form of the original, not a failure raised while handling something.
  set_context(nullptr);
}

std::exception_ptr as_chainable(std::exception_ptr failure) {
  if (!failure) return failure;
  try {
    std::rethrow_exception(failure);
  } catch (const varnit::Error&) {
    return failure;
  } catch (const std::exception& e) {
    return std::make_exception_ptr(ForeignError(varnit::kind_name(failure), e.what(), failure));
  } catch (...) {
    return failure;
  }
}

varnit::Error* error_in(const std::exception_ptr& failure) noexcept {
  if (!failure) return nullptr;
  try {
    std::rethrow_exception(failure);
  } catch (varnit::Error& e) {
    return &e;  // rethrow_exception throws the held object itself, not a copy
  } catch (...) {
    return nullptr;
  }
}

namespace {

// The failure a chain member stands for: the original of a ForeignError, else itself.
std::exception_ptr identity(const std::exception_ptr& failure) noexcept {
  if (auto* foreign = dynamic_cast<ForeignError*>(error_in(failure))) return foreign->original();
  return failure;
}

}  // namespace

bool chain_contains(const std::exception_ptr& failure, const std::exception_ptr& target) noexcept {
  if (!failure || !target) return false;
  std::exception_ptr wanted = identity(target);
  std::vector<std::exception_ptr> seen;
  std::vector<std::exception_ptr> to_visit{failure};
  try {
    while (!to_visit.empty()) {
      std::exception_ptr next = to_visit.back();
      to_visit.pop_back();
      if (!next) continue;
      bool met = false;
      for (const auto& s : seen) met = met || s == next;
      if (met) continue;  // a chain made elsewhere may loop
      seen.push_back(next);
      if (identity(next) == wanted) return true;
      if (varnit::Error* error = error_in(next)) {
        to_visit.push_back(error->cause());
        to_visit.push_back(error->context());
      }
    }
  } catch (...) {  // std::bad_alloc: treat as met, so nothing is chained
    return true;
  }
  return false;
}

std::string failure_repr(const std::exception_ptr& failure) {
  std::string message = varnit::message_of(failure);
  return fmt::format("{}({})", varnit::kind_name(failure),
                     message.empty() ? "" : varnit::repr_text(message));
}

}  // namespace wispen
