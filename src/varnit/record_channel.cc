/*
 * Carries byte strings over a Unix stream socket pair by putting an 8-byte length, lowest byte
 * first, before each record. The writer sends without blocking and polls when the socket is full.
 * The reader appends what arrives to buffer_, cuts complete records out of it and keeps an
 * unfinished tail for the next call. drain_channels ties many readers to one poll and reads those
 * that are ready. Once a reader has seen the end it closes its socket and later calls report only
 * eof.
 */
#include "varnit/record_channel.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

#include "varnit/os_error.h"
#include "varnit/signals.h"

namespace varnit {

namespace {

constexpr size_t kHeaderSize = 8;
constexpr size_t kReadChunk = 256 * 1024;
// Read at most this much from one channel per call, so the others get their turn.
constexpr size_t kReadBudget = 4 * 1024 * 1024;

std::array<char, kHeaderSize> encode_length(uint64_t length) {
  std::array<char, kHeaderSize> header;
  for (size_t i = 0; i < kHeaderSize; ++i) header[i] = static_cast<char>(length >> (8 * i));
  return header;
}

uint64_t decode_length(const char* header) {
  uint64_t length = 0;
  for (size_t i = 0; i < kHeaderSize; ++i) {
    // Going through unsigned char keeps a byte such as 0xC8 at 200; as a negative char it would be
    // sign-extended and set all the higher bits of the length.
    length |= static_cast<uint64_t>(static_cast<unsigned char>(header[i])) << (8 * i);
  }
  return length;
}

}  // namespace

ChannelRead ChannelReader::read_available() {
  ChannelRead result;
  if (eof_) {
    result.eof = true;
    return result;
  }
  size_t received = 0;
  while (received < kReadBudget) {
    size_t old_size = buffer_.size();
    buffer_.resize(old_size + kReadChunk);
    ssize_t n = ::recv(socket_.get(), buffer_.data() + old_size, kReadChunk, MSG_DONTWAIT);
    // Drops the part of the chunk that recv did not fill, all of it when n is 0 or -1, so buffer_
    // holds received bytes only.
    buffer_.resize(old_size + std::max<ssize_t>(n, 0));
    if (n > 0) {
      received += n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 0 && errno != ECONNRESET) raise_os_error("record channel: recv");
    eof_ = true;  // orderly end, or a writer that vanished
    break;
  }

  while (buffer_.size() - consumed_ >= kHeaderSize) {
    uint64_t length = decode_length(buffer_.data() + consumed_);
    // Compares by subtraction, since adding a huge claimed length to the header size could wrap
    // round. With 12 bytes left and a length of 5, only 4 are there, so the record waits for the
    // next call.
    if (buffer_.size() - consumed_ - kHeaderSize < length) break;
    result.records.emplace_back(buffer_.data() + consumed_ + kHeaderSize, length);
    consumed_ += kHeaderSize + length;
  }
  if (consumed_ == buffer_.size() || eof_) {
    result.truncated = eof_ && consumed_ != buffer_.size();
    buffer_.clear();
    // Give the read space back: a parent reading hundreds of channels must not keep a chunk each.
    buffer_.shrink_to_fit();
    consumed_ = 0;
  } else if (consumed_ > buffer_.size() / 2) {
    // Moving the tail only once more than half is consumed means that fewer bytes are moved than
    // dropped.
    buffer_.erase(0, consumed_);
    consumed_ = 0;
  }
  if (eof_) {
    result.eof = true;
    socket_.reset();
  }
  return result;
}

void ChannelWriter::send(std::string_view record) {
  if (broken_) {
    raise_os_error("record channel: send after an earlier send was cut short", EPIPE);
  }
  // If either send_all throws, also from a signal action run during the poll, the flag stays set,
  // because the reader would take the next header for the missing bytes of this record.
  broken_ = true;  // until the whole record is out
  auto header = encode_length(record.size());
  send_all(header.data(), header.size());
  send_all(record.data(), record.size());
  broken_ = false;
}

void ChannelWriter::send_all(const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::send(socket_.get(), data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      data += n;
      size -= n;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      std::vector<pollfd> writable{pollfd{socket_.get(), POLLOUT, 0}};
      interruptible_poll(writable, std::nullopt);
    } else if (errno != EINTR) {
      raise_os_error("record channel: send");
    }
  }
}

RecordChannel RecordChannel::make() {
  ignore_sigpipe();
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    raise_os_error("record channel: socketpair");
  }
  return RecordChannel{ChannelReader(UniqueFd(ends[0])), ChannelWriter(UniqueFd(ends[1]))};
}

std::vector<ChannelRead> drain_channels(std::span<ChannelReader* const> readers, Timeout timeout) {
  std::vector<ChannelRead> results(readers.size());
  std::vector<pollfd> polled;
  std::vector<size_t> polled_reader;
  for (size_t i = 0; i < readers.size(); ++i) {
    if (readers[i]->at_eof()) continue;
    polled.push_back(pollfd{readers[i]->fd(), POLLIN, 0});
    // Ended readers are left out of the poll, so positions differ: if readers[0] has ended,
    // polled[0] belongs to readers[1].
    polled_reader.push_back(i);
  }
  if (polled.empty() || interruptible_poll(polled, timeout) == 0) return results;
  for (size_t k = 0; k < polled.size(); ++k) {
    // Any event counts, not just POLLIN, so that a hang-up is also read and becomes eof.
    if (polled[k].revents != 0) {
      results[polled_reader[k]] = readers[polled_reader[k]]->read_available();
    }
  }
  return results;
}

bool all_at_eof(std::span<ChannelReader* const> readers) noexcept {
  return std::all_of(readers.begin(), readers.end(),
                     [](const ChannelReader* reader) { return reader->at_eof(); });
}

}  // namespace varnit
