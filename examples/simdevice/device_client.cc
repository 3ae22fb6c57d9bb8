/*
 * Speaks the device's line protocol as a client over TCP, with a time limit on connecting and on
 * each wait for the device. The constructor tries the addresses of the host in turn and keeps the
 * first socket that connects. That socket stays non-blocking, so send_all() and read_line() wait
 * through wait_for() whenever it is not ready. command() and load_image() each send one request
 * and then read its whole reply, which keeps the two sides in step; received_ carries bytes that
 * arrived beyond the line last returned.
 */
#include "device_client.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include "command_session.h"
#include "image_name.h"
#include "varnit/core/deadline.h"
#include "varnit/core/os_error.h"
#include "varnit/process/signals.h"

namespace simdevice {

namespace fs = std::filesystem;

namespace {

// Waits until `fd` is ready for `events` or `deadline` passes; false after the deadline.
bool wait_for(int fd, short events, const varnit::Deadline& deadline) {
  // The remaining time is asked for at each call, so several waits under one deadline share its
  // time instead of each getting the full span.
  std::vector<pollfd> fds{pollfd{fd, events, 0}};
  return varnit::interruptible_poll(fds, deadline.remaining()) > 0;
}

[[noreturn]] void raise_connect_error(const std::string& address, int err) {
  std::string text =
      fmt::format("cannot connect to simulated device at {}: {}", address, std::strerror(err));
  // A refusal has its own type, so that a caller can tell a device that is not listening from
  // other failures.
  if (err == ECONNREFUSED) throw varnit::ConnectionRefusedError(text);
  throw varnit::OsError(text);
}

// A socket connected to `info` within `deadline`; the errno of the failure otherwise.
std::pair<varnit::UniqueFd, int> connect_one(const addrinfo& info, const varnit::Deadline& deadline,
                                             bool& timed_out) {
  // Non-blocking from the start: connect() then returns at once and the deadline can be applied
  // while waiting.
  varnit::UniqueFd fd(
      ::socket(info.ai_family, info.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, info.ai_protocol));
  if (!fd.valid()) return {varnit::UniqueFd(), errno};
  if (::connect(fd.get(), info.ai_addr, info.ai_addrlen) != 0) {
    // EINPROGRESS means that the attempt goes on in the background; any other error is final for
    // this address.
    if (errno != EINPROGRESS) return {varnit::UniqueFd(), errno};
    if (!wait_for(fd.get(), POLLOUT, deadline)) {
      // Reported apart from the errno, because the system can itself fail a single address with
      // ETIMEDOUT, and then the next address is still worth trying.
      timed_out = true;
      return {varnit::UniqueFd(), ETIMEDOUT};
    }
    int err = 0;
    socklen_t length = sizeof err;
    // A writable socket only says that the attempt has ended; SO_ERROR tells whether it succeeded.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &length) != 0) err = errno;
    if (err != 0) return {varnit::UniqueFd(), err};
  }
  return {std::move(fd), 0};
}

}  // namespace

DeviceConnection::DeviceConnection(const std::string& host, int port,
                                   std::chrono::milliseconds timeout,
                                   std::chrono::milliseconds reply_timeout)
    : address_(fmt::format("{}:{}", host, port)), reply_timeout_(reply_timeout) {
  varnit::ignore_sigpipe();
  addrinfo hints{};
  // Both IPv4 and IPv6 addresses are wanted. A name may resolve to one of each with the device
  // listening on only one of them, hence the loop below.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    throw varnit::OsError(
        fmt::format("cannot connect to simulated device at {}: {}", address_, ::gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);
  // Started after the name is resolved and shared by all addresses, so a host with several
  // addresses does not multiply the timeout.
  const varnit::Deadline deadline(timeout);
  int err = ECONNREFUSED;
  bool timed_out = false;
  for (addrinfo* info = found; info != nullptr && !timed_out; info = info->ai_next) {
    auto [fd, failure] = connect_one(*info, deadline, timed_out);
    if (fd.valid()) {
      fd_ = std::move(fd);
      return;
    }
    // Only the failure of the last address tried is kept for the message.
    err = failure;
  }
  if (timed_out) {
    throw varnit::TimeoutError(fmt::format("cannot connect to simulated device at {} within {} ms",
                                           address_, timeout.count()));
  }
  raise_connect_error(address_, err);
}

void DeviceConnection::send_all(std::string_view data) {
  // One deadline covers the whole of `data`; progress does not extend it. load_image() calls this
  // for each block, so there every block gets the full time.
  const varnit::Deadline deadline(reply_timeout_);
  while (!data.empty()) {
    ssize_t sent = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    // The socket's send buffer is full: wait until the device has taken some of the data.
    if (sent < 0 && errno == EAGAIN) {
      if (!wait_for(fd_.get(), POLLOUT, deadline)) {
        throw varnit::TimeoutError(fmt::format("simulated device at {} takes no data for {} ms",
                                               address_, reply_timeout_.count()));
      }
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0) {
      varnit::raise_os_error(fmt::format("sending to simulated device at {}", address_));
    }
    // send() may accept only a part: if 20000 of 65536 bytes go out, the next pass offers the
    // other 45536.
    data.remove_prefix(static_cast<size_t>(sent));
  }
}

// `command` serves only the error messages. The deadline applies to one line, so a reply of many
// lines may take longer in total.
std::string DeviceConnection::read_line(const std::string& command) {
  const varnit::Deadline deadline(reply_timeout_);
  for (;;) {
    // Looks at the bytes already received before waiting. If "OK 1\na.bin 11\n" came in one read,
    // the first call returns "OK 1" and the second finds "a.bin 11" without touching the socket;
    // waiting first could time out on a reply that is already here.
    if (size_t newline = received_.find('\n'); newline != std::string::npos) {
      std::string line = received_.substr(0, newline);
      received_.erase(0, newline + 1);
      return line;
    }
    if (!wait_for(fd_.get(), POLLIN, deadline)) {
      throw varnit::TimeoutError(
          fmt::format("simulated device at {} did not answer '{}' within {} ms", address_, command,
                      reply_timeout_.count()));
    }
    std::array<char, 1 << 14> buffer;
    ssize_t got = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got < 0) {
      varnit::raise_os_error(fmt::format("reading from simulated device at {}", address_));
    }
    // The device closed the connection; an unfinished line in received_ is not returned as an
    // answer.
    if (got == 0) {
      throw varnit::OsError(
          fmt::format("simulated device at {} closed the connection before it answered '{}'",
                      address_, command));
    }
    received_.append(buffer.data(), static_cast<size_t>(got));
  }
}

std::vector<std::string> DeviceConnection::read_reply(const std::string& command) {
  std::string status = read_line(command);
  constexpr std::string_view kError = "ERROR ";
  if (status.starts_with(kError)) {
    // The ERROR line is the whole reply, so nothing of it is left unread for the next command.
    throw DeviceCommandError(fmt::format("simulated device at {} refused '{}': {}", address_,
                                         command, status.substr(kError.size())));
  }
  size_t count = 0;
  // The number starts after "OK ", at index 3. The minimum keeps the pointer inside a shorter
  // status such as "OK", where the empty range then fails to parse. "OK 2x" is rejected because
  // parsing stops before the end.
  auto [end, ec] = std::from_chars(status.data() + std::min<size_t>(3, status.size()),
                                   status.data() + status.size(), count);
  if (!status.starts_with("OK ") || ec != std::errc() || end != status.data() + status.size()) {
    throw varnit::OsError(
        fmt::format("simulated device at {} answered '{}' with '{}'", address_, command, status));
  }
  std::vector<std::string> lines;
  for (size_t i = 0; i < count; ++i) lines.push_back(read_line(command));
  return lines;
}

std::vector<std::string> DeviceConnection::command(std::string_view command) {
  std::string text(command);
  // With a newline inside, the device would see two commands and send two replies, and the second
  // would be taken for the answer to the next command.
  if (text.find('\n') != std::string::npos) {
    throw varnit::InvalidValueError(fmt::format("a device command is one line, not '{}'", text));
  }
  send_all(text + "\n");
  return read_reply(text);
}

std::vector<std::string> DeviceConnection::load_image(std::string_view name, const fs::path& path) {
  // Checked before anything is opened or sent, so a bad name costs no upload and leaves the
  // connection usable.
  if (std::string problem = image_name_problem(name); !problem.empty()) {
    throw varnit::InvalidValueError(
        fmt::format("cannot load '{}' into a simulated device: {}", std::string(name), problem));
  }
  varnit::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  // Type and size come from the open descriptor, so they belong to the very file that is read
  // below, even if the path is replaced meanwhile.
  if (!file.valid() || ::fstat(file.get(), &info) != 0) {
    varnit::raise_os_error(fmt::format("cannot read image '{}'", path.string()));
  }
  auto size = static_cast<std::uintmax_t>(info.st_size);
  // A directory can be opened for reading too, so the type needs its own check. The size limit is
  // the device's own, and exceeding it there would end the connection.
  if (!S_ISREG(info.st_mode) || size > kLargestImage) {
    throw varnit::InvalidValueError(fmt::format("image '{}' is no regular file of at most {} bytes",
                                                path.string(), kLargestImage));
  }
  std::string command = fmt::format("load image {} {}", name, size);
  send_all(command + "\n");
  std::array<char, 1 << 16> buffer;
  std::uintmax_t left = size;
  while (left > 0) {
    // Never reads more than was announced: if the file grew, the surplus bytes would reach the
    // device as commands. An image of 70000 bytes takes at least two reads, of up to 65536 bytes
    // and then the rest.
    ssize_t got = ::read(file.get(), buffer.data(), std::min<std::uintmax_t>(left, buffer.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) varnit::raise_os_error(fmt::format("cannot read image '{}'", path.string()));
    if (got == 0) {
      // The file shrank while it was sent: the device still waits for bytes it will not get.
      throw varnit::OsError(fmt::format("image '{}' changed while it was sent", path.string()));
    }
    send_all(std::string_view(buffer.data(), static_cast<size_t>(got)));
    left -= static_cast<std::uintmax_t>(got);
  }
  // Read only after the last byte, since the device answers a load once all its data is in, even
  // when it could not store the image.
  return read_reply(command);
}

}  // namespace simdevice
