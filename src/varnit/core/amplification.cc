/*
 * Weighs the bytes a load adds against the bytes it read. TextReadCredit raises the read side as
 * text is consumed, and try_add tests each addition against the allowance so far. Reads must
 * therefore be credited before the additions they pay for.
 */
#include "varnit/core/amplification.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "varnit/core/byte_size.h"

namespace varnit {

namespace {

uint64_t saturating_product(uint64_t a, uint64_t b) {
  // Dividing detects overflow before it happens; the zero test guards the division.
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) {
    return std::numeric_limits<uint64_t>::max();
  }
  return a * b;
}

}  // namespace

AmplificationBudget::AmplificationBudget(std::string subject, AmplificationLimits limits)
    : subject_(std::move(subject)), limits_(limits) {}

bool AmplificationBudget::try_add(uint64_t bytes) {
  const uint64_t allowed =
      std::max(limits_.threshold_bytes, saturating_product(read_, limits_.max_amplification));
  // Comparing with the room left avoids overflow in added_ + bytes; the first test keeps the
  // subtraction from wrapping.
  if (added_ > allowed || bytes > allowed - added_) return false;
  added_ += bytes;
  return true;
}

uint64_t read_credit(uint64_t held_bytes, uint64_t characters, const AmplificationLimits& limits) {
  return std::min(held_bytes, saturating_product(characters, limits.max_read_credit_per_character));
}

uint64_t read_credit(const Value& given, const AmplificationLimits& limits) {
  return read_credit(held_footprint(given), written_characters(given), limits);
}

void TextReadCredit::add(uint64_t held_bytes, uint64_t characters) {
  held_ += held_bytes;
  const uint64_t credit = read_credit(held_, characters, budget_.limits());
  // Only a rise is passed on: at 8 per character, 100 bytes held at 2 characters credit 16, and at
  // 3 characters 8 more.
  if (credit <= credited_) return;
  budget_.add_read(credit - credited_);
  credited_ = credit;
}

std::string AmplificationBudget::past_bound_text() const {
  return fmt::format(
      "{} past both {} and {} times the {} bytes read for it (sizes as held in memory)", subject_,
      byte_size_text(limits_.threshold_bytes), limits_.max_amplification, read_);
}

}  // namespace varnit
