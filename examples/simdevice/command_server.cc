#include "command_server.h"

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "command_session.h"
#include "varnit/core/unique_fd.h"

namespace simdevice {

namespace {

// How long a finished connection is drained so that the client reads the last reply instead of a
// reset, and how much of its input is read at most for that.
constexpr int kDrainMillis = 500;
constexpr size_t kLargestDrain = 1 << 20;

enum class Ending { kConnectionDone, kStopRequested };

int poll_or_throw(pollfd* fds, nfds_t count, int timeout_ms) {
  int ready = ::poll(fds, count, timeout_ms);
  if (ready < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
  return ready < 0 ? 0 : ready;
}

// After the last reply: no more output, and the client's unread input is read and dropped for a
// short while, since closing a socket with unread input resets the connection.
void drain(int connection) {
  ::shutdown(connection, SHUT_WR);
  std::array<char, 1 << 14> buffer;
  size_t drained = 0;
  while (drained < kLargestDrain) {
    pollfd readable{connection, POLLIN, 0};
    if (poll_or_throw(&readable, 1, kDrainMillis) == 0) return;
    ssize_t got = ::recv(connection, buffer.data(), buffer.size(), 0);
    if (got <= 0 && !(got < 0 && errno == EINTR)) return;
    if (got > 0) drained += static_cast<size_t>(got);
  }
}

Ending serve_connection(int connection, int stop_fd, DeviceState& state,
                        std::chrono::milliseconds idle_timeout) {
  CommandSession session(state);
  std::array<char, 1 << 16> buffer;
  for (;;) {
    std::string& output = session.output();
    if (session.finished() && output.empty()) {
      drain(connection);
      return Ending::kConnectionDone;
    }
    // Reading and writing together: a client that sends while it has replies unread never
    // deadlocks with the device.
    short events =
        static_cast<short>((session.finished() ? 0 : POLLIN) | (output.empty() ? 0 : POLLOUT));
    std::array<pollfd, 2> fds{pollfd{connection, events, 0}, pollfd{stop_fd, POLLIN, 0}};
    if (poll_or_throw(fds.data(), fds.size(), static_cast<int>(idle_timeout.count())) == 0) {
      return Ending::kConnectionDone;  // idle: hang up
    }
    if (fds[1].revents != 0) return Ending::kStopRequested;
    if (fds[0].revents & POLLOUT) {
      ssize_t sent = ::send(connection, output.data(), output.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0 && errno != EINTR && errno != EAGAIN) return Ending::kConnectionDone;
      if (sent > 0) output.erase(0, static_cast<size_t>(sent));
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t got = ::recv(connection, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) return Ending::kConnectionDone;  // the client went away
      session.feed(std::string_view(buffer.data(), static_cast<size_t>(got)));
    }
  }
}

}  // namespace

void serve_commands(int listener, int stop_fd, DeviceState& state,
                    std::chrono::milliseconds idle_timeout) {
  for (;;) {
    std::array<pollfd, 2> fds{pollfd{listener, POLLIN, 0}, pollfd{stop_fd, POLLIN, 0}};
    poll_or_throw(fds.data(), fds.size(), -1);
    if (fds[1].revents != 0) return;
    if (!(fds[0].revents & POLLIN)) continue;
    varnit::UniqueFd connection(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection.valid()) {
      // A client that gave up before it was accepted is no failure of the device.
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED || errno == EPROTO) continue;
      throw std::system_error(errno, std::generic_category(), "accept");
    }
    if (serve_connection(connection.get(), stop_fd, state, idle_timeout) ==
        Ending::kStopRequested) {
      return;
    }
  }
}

}  // namespace simdevice
