// The bound on what a load may add to what it read: YAML aliases, and the copies that platform
// and group expansion make, stand for far more than they take in the files.
//
// What they add is measured as `value_footprint` measures (memory, and the text written at its
// depth), and so is what the load read (its files, aliases not expanded). A load is refused once
// what was added passes both an activation threshold, under which any load is fine, and a maximum
// amplification of what was read: small files may use aliases freely, large beds may copy their
// platform settings into every device, and a few kilobytes never stand for gigabytes.
//
// A text is credited as read with what its values hold, but never more than 8 times its length: a
// file of tiny nodes (`{}` takes 2 bytes and over 100 in memory) would otherwise buy an
// allowance far past a hundred times its size.
#pragma once

#include <cstdint>
#include <string>

#include "varnit/core/value.h"

namespace varnit {

/// What may be added before the amplification counts: 8 MiB.
inline constexpr uint64_t kAmplificationThresholdBytes = uint64_t{8} << 20;
/// The most that what is added may be, as a multiple of what was read, past the threshold.
inline constexpr uint64_t kMaxAmplification = 100;
/// The most a text is credited as read, as a multiple of its characters read so far.
inline constexpr uint64_t kMaxReadCreditPerCharacter = 8;

struct AmplificationLimits {
  uint64_t threshold_bytes = kAmplificationThresholdBytes;
  uint64_t max_amplification = kMaxAmplification;
  uint64_t max_read_credit_per_character = kMaxReadCreditPerCharacter;
};

/// What one load read and what its aliases and copies added so far.
class AmplificationBudget {
 public:
  /// A budget for what grows as `subject` names it in messages ("it", "the clean information").
  explicit AmplificationBudget(std::string subject = "it", AmplificationLimits limits = {});

  /// Starts afresh: nothing read, nothing added.
  void restart() { read_ = added_ = 0; }

  /// Counts `bytes` read, credited as they are (see read_credit).
  void add_read(uint64_t bytes) { read_ += bytes; }

  const AmplificationLimits& limits() const { return limits_; }

  /// Counts `bytes` added; false, counting nothing, when that takes what was added past both the
  /// threshold and the maximum amplification of what was read so far.
  [[nodiscard]] bool try_add(uint64_t bytes);

  uint64_t read() const { return read_; }
  uint64_t added() const { return added_; }

  /// "<subject> past both 8 MiB (8388608 bytes) and 100 times the N bytes read for it (sizes as
  /// held in memory)": what a refusal says was passed, with what was read so far.
  std::string past_bound_text() const;

 private:
  std::string subject_;
  AmplificationLimits limits_;
  uint64_t read_ = 0;
  uint64_t added_ = 0;
};

/// What is credited as read for `held_bytes` that values hold, read from `characters` of text (or
/// given in memory, taking that many written): at most `max_read_credit_per_character` times the
/// characters.
uint64_t read_credit(uint64_t held_bytes, uint64_t characters, const AmplificationLimits& limits);

/// What a mapping or list given in memory is credited as read: what it holds as it is held
/// (`held_footprint`), credited as the text it takes written would be (`written_characters`).
uint64_t read_credit(const Value& given, const AmplificationLimits& limits);

/// What one text is credited as read in a budget, as it is read: what its values hold so far, but
/// at any point at most `max_read_credit_per_character` times the characters read so far (never
/// more than its bytes).
class TextReadCredit {
 public:
  explicit TextReadCredit(AmplificationBudget& budget) : budget_(budget) {}

  /// Counts `held_bytes` more held, the first `characters` of the text being read.
  void add(uint64_t held_bytes, uint64_t characters);

 private:
  AmplificationBudget& budget_;
  uint64_t held_ = 0;
  uint64_t credited_ = 0;
};

}  // namespace varnit
