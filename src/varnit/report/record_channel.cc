#include "varnit/report/record_channel.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>

#include "varnit/core/os_error.h"
#include "varnit/process/signals.h"

namespace varnit {

namespace {

constexpr size_t kHeaderSize = 8;
constexpr size_t kReceiveBufferSize = 64 * 1024;
// Read at most this much from one channel per call, so the others get their turn.
constexpr size_t kReadBudget = 4 * 1024 * 1024;
// The most that is set aside at once for an incoming record, whatever length its header claims.
constexpr uint64_t kReserveAtMost = 64 * 1024 * 1024;

// What every read of this thread receives into. Records are copied out of it, so it is allocated
// once, never zero-filled, and no channel keeps a buffer of its own between records.
char* receive_buffer() {
  thread_local const std::unique_ptr<char[]> buffer =
      std::make_unique_for_overwrite<char[]>(kReceiveBufferSize);
  return buffer.get();
}

std::array<char, kHeaderSize> encode_length(uint64_t length) {
  std::array<char, kHeaderSize> header;
  for (size_t i = 0; i < kHeaderSize; ++i) header[i] = static_cast<char>(length >> (8 * i));
  return header;
}

uint64_t decode_length(const char* header) {
  uint64_t length = 0;
  for (size_t i = 0; i < kHeaderSize; ++i) {
    length |= static_cast<uint64_t>(static_cast<unsigned char>(header[i])) << (8 * i);
  }
  return length;
}

}  // namespace

ChannelRead ChannelReader::read_available() { return read(kReadBudget, true); }

ChannelRead ChannelReader::read_rest() {
  ChannelRead result = read(SIZE_MAX, false);
  if (!result.eof) {
    result.truncated = !partial_.empty();
    partial_ = std::string();
    close();
  }
  return result;
}

ChannelRead ChannelReader::read(size_t budget, bool stop_at_boundary) {
  ChannelRead result;
  if (eof_) {
    result.eof = true;
    return result;
  }
  char* buffer = receive_buffer();
  size_t received = 0;
  while (received < budget) {
    ssize_t n = ::recv(socket_.get(), buffer, kReceiveBufferSize, MSG_DONTWAIT);
    if (n > 0) {
      received += n;
      absorb(buffer, n, result.records);
      // Less than a buffer full, ending between records: the writer has most likely sent nothing
      // more, and the next poll tells when it has. A further recv would only fail.
      if (stop_at_boundary && partial_.empty() && static_cast<size_t>(n) < kReceiveBufferSize) {
        break;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 0 && errno != ECONNRESET) raise_os_error("record channel: recv");
    eof_ = true;  // orderly end, or a writer that vanished
    break;
  }
  if (eof_) {
    result.eof = true;
    result.truncated = !partial_.empty();
    partial_ = std::string();
    socket_.reset();
  }
  return result;
}

void ChannelReader::absorb(const char* data, size_t size, std::vector<std::string>& records) {
  while (size > 0) {
    if (partial_.empty() && size >= kHeaderSize && size - kHeaderSize >= decode_length(data)) {
      size_t length = decode_length(data);  // a whole record: straight out of the buffer
      records.emplace_back(data + kHeaderSize, length);
      data += kHeaderSize + length;
      size -= kHeaderSize + length;
      continue;
    }
    if (partial_.size() < kHeaderSize) {
      size_t part = std::min(kHeaderSize - partial_.size(), size);
      partial_.append(data, part);
      data += part;
      size -= part;
      if (partial_.size() < kHeaderSize) return;
      // Room for the whole record at once; a length beyond reason grows as the bytes come.
      partial_.reserve(kHeaderSize +
                       std::min<uint64_t>(decode_length(partial_.data()), kReserveAtMost));
    }
    uint64_t missing = kHeaderSize + decode_length(partial_.data()) - partial_.size();
    size_t part = std::min<uint64_t>(missing, size);
    partial_.append(data, part);
    data += part;
    size -= part;
    if (part == missing) {
      partial_.erase(0, kHeaderSize);
      records.push_back(std::move(partial_));
      partial_ = std::string();
    }
  }
}

void ChannelWriter::send(std::string_view record) {
  if (broken_) {
    raise_os_error("record channel: send after an earlier send was cut short", EPIPE);
  }
  broken_ = true;  // until the whole record is out
  auto header = encode_length(record.size());
  // Header and record in one call, so that the reader wakes once; what does not fit goes after.
  iovec parts[2] = {{header.data(), header.size()},
                    {const_cast<char*>(record.data()), record.size()}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  ssize_t sent = ::sendmsg(socket_.get(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      raise_os_error("record channel: send");
    }
    sent = 0;
  }
  size_t done = static_cast<size_t>(sent);
  if (done < header.size()) send_all(header.data() + done, header.size() - done);
  done = std::max(done, header.size()) - header.size();
  send_all(record.data() + done, record.size() - done);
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
    polled_reader.push_back(i);
  }
  if (polled.empty() || interruptible_poll(polled, timeout) == 0) return results;
  for (size_t k = 0; k < polled.size(); ++k) {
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
