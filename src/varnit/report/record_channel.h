// Record channels: one socket pair per child, made before the fork; the child sends records (byte
// strings of any size, each framed by an 8-byte little-endian length), the parent reads many
// channels at once without blocking, keeping each channel's partial input in its own buffer, so
// any number of children can write at the same time without a deadlock.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varnit/core/deadline.h"
#include "varnit/core/unique_fd.h"

namespace varnit {

/// What one read of a channel gave.
struct ChannelRead {
  /// The complete records that arrived, in the order they were sent.
  std::vector<std::string> records;
  /// The writing end is closed everywhere (the writer finished or died): nothing more will come.
  bool eof = false;
  /// With eof: the writer ended in the middle of a record, whose bytes were dropped.
  bool truncated = false;
};

/// The parent's end of a channel.
class ChannelReader {
 public:
  ChannelReader() = default;
  /// Reads from `socket`, one end of a stream socket pair.
  explicit ChannelReader(UniqueFd socket) : socket_(std::move(socket)) {}

  /// The descriptor to poll for input, or -1 once the end of the channel was read.
  int fd() const noexcept { return socket_.get(); }
  /// Whether the end of the channel was read.
  bool at_eof() const noexcept { return eof_; }
  /// Reads what has arrived without blocking and returns the records completed; at the end of the
  /// channel, closes it. Stops once what it read ends at a record boundary, or after a few MiB so
  /// that one busy channel cannot starve the others: the end of the channel may then show only on
  /// the next call. Throws OsError when reading fails.
  ChannelRead read_available();
  /// Reads everything the channel holds, however much, without waiting, and closes it; a record
  /// left incomplete counts as cut short (`truncated`), also when the end was not seen. For a
  /// writer that has ended, all of whose bytes are in the channel. Throws OsError when reading
  /// fails.
  ChannelRead read_rest();
  /// Closes this end, which then counts as at its end; a writer still sending fails with OsError.
  void close() noexcept {
    socket_.reset();
    eof_ = true;
  }

 private:
  // Reads at most `budget` bytes, stopping at a record boundary when `stop_at_boundary`.
  ChannelRead read(size_t budget, bool stop_at_boundary);
  // Adds the records completed by `size` more bytes to `records`, keeping an incomplete one.
  void absorb(const char* data, size_t size, std::vector<std::string>& records);

  UniqueFd socket_;
  std::string partial_;  // the received start of a record not complete yet (empty between records)
  bool eof_ = false;
};

/// The child's end of a channel.
class ChannelWriter {
 public:
  ChannelWriter() = default;
  /// Writes to `socket`, one end of a stream socket pair.
  explicit ChannelWriter(UniqueFd socket) : socket_(std::move(socket)) {}

  /// The descriptor written to, or -1 once closed.
  int fd() const noexcept { return socket_.get(); }
  /// Sends `record` whole, waiting while the channel is full; signal actions run meanwhile. Throws
  /// OsError when the reader is gone (never raises SIGPIPE) or an earlier send was cut short (the
  /// channel would be out of step), and what a signal action throws.
  void send(std::string_view record);
  /// Closes this end; the reader then sees the end of the channel once no other process holds it.
  void close() noexcept { socket_.reset(); }

 private:
  void send_all(const char* data, size_t size);

  UniqueFd socket_;
  bool broken_ = false;
};

/// Both ends of a new channel.
struct RecordChannel {
  ChannelReader reader;
  ChannelWriter writer;

  /// Makes a connected pair (close-on-exec). Make it before forking; then the parent closes the
  /// writer and the child the reader. Throws OsError when the sockets cannot be made.
  static RecordChannel make();
};

/// Waits up to `timeout` until a reader not yet at its end has input (or ends), then reads every
/// ready one; result i belongs to readers[i] (empty when it had nothing). Returns at once when
/// every reader is at its end. Throws what interruptible_poll and read_available throw.
std::vector<ChannelRead> drain_channels(std::span<ChannelReader* const> readers, Timeout timeout);
/// Whether every reader has read the end of its channel.
bool all_at_eof(std::span<ChannelReader* const> readers) noexcept;

}  // namespace varnit
