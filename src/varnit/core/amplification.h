// The bound on what a load may add to what it read: YAML aliases, and the copies that platform
// and group expansion make, stand for far more than they take in the files.
//
// What they add is measured as `value_footprint` measures (memory, and the text written at its
// depth), and so is what the load read (its files, aliases not expanded). A load is refused once
// what was added passes both an activation threshold, under which any load is fine, and a maximum
// amplification of what was read: small files may use aliases freely, large beds may copy their
// platform settings into every device, and a few kilobytes never stand for gigabytes.
#pragma once

#include <cstdint>
#include <string>

namespace varnit {

/// What may be added before the amplification counts: 8 MiB.
inline constexpr uint64_t kAmplificationThresholdBytes = uint64_t{8} << 20;
/// The most that what is added may be, as a multiple of what was read, past the threshold.
inline constexpr uint64_t kMaxAmplification = 100;

struct AmplificationLimits {
  uint64_t threshold_bytes = kAmplificationThresholdBytes;
  uint64_t max_amplification = kMaxAmplification;
};

/// What one load read and what its aliases and copies added so far.
class AmplificationBudget {
 public:
  /// A budget for what grows as `subject` names it in messages ("it", "the clean information").
  explicit AmplificationBudget(std::string subject = "it", AmplificationLimits limits = {});

  /// Starts afresh: nothing read, nothing added.
  void restart() { read_ = added_ = 0; }

  /// Counts `bytes` read.
  void add_read(uint64_t bytes) { read_ += bytes; }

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

}  // namespace varnit
