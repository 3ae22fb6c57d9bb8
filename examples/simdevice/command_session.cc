/*
 * Turns the bytes one client sends into actions on the device state and into reply text. feed()
 * works in two modes: it gathers a command line for handle_line() to carry out, or, while loading_
 * holds a name, lets receive() pass raw bytes to the upload. Both consume the same input view, so
 * image data and the next command may arrive in one piece. reply() and refuse() append to output_
 * in the order of the commands, and the owner of the session takes the text from there.
 */
#include "command_session.h"

#include <fmt/format.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <system_error>

#include "varnit/core/unique_fd.h"

namespace simdevice {

namespace {

// Runs of blanks count as one separator and no empty word is produced: "  show\tversion " gives
// "show" and "version", and a blank line gives none. The words are views into `line`, which must
// outlive them.
std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t pos = 0;
  while (pos < line.size()) {
    size_t start = line.find_first_not_of(" \t", pos);
    if (start == std::string_view::npos) break;
    size_t end = line.find_first_of(" \t", start);
    if (end == std::string_view::npos) end = line.size();
    words.push_back(line.substr(start, end - start));
    pos = end;
  }
  return words;
}

// A text fit for one reply line: control characters shown as '?'.
std::string one_line(std::string_view text) {
  std::string shown(text);
  for (char& c : shown) {
    // The cast keeps bytes from 0x80 up, such as UTF-8 text, unchanged; as negative chars they
    // would compare below ' ' and be replaced.
    if (static_cast<unsigned char>(c) < ' ' || c == 0x7f) c = '?';
  }
  return shown;
}

// The start of a client's line, as an error message quotes it.
std::string quoted_start(std::string_view line) {
  constexpr size_t kShown = 200;
  // A line of 200 bytes is shown whole; one of 201 is cut to 200 and gets the dots.
  return one_line(line.substr(0, kShown)) + (line.size() > kShown ? "..." : "");
}

std::vector<std::string> listing(const std::vector<StateEntry>& entries) {
  std::vector<std::string> lines;
  for (const auto& entry : entries) {
    lines.push_back(entry.directory ? entry.name + "/"
                                    : fmt::format("{} {}", entry.name, entry.size));
  }
  return lines;
}

// "<name> <up|down>" for each network interface the device sees (in its own namespace, when it
// has one).
std::vector<std::string> network_interfaces() {
  struct if_nameindex* found = ::if_nameindex();
  if (found == nullptr) throw std::system_error(errno, std::generic_category(), "if_nameindex");
  std::unique_ptr<struct if_nameindex, decltype(&::if_freenameindex)> owned(found,
                                                                            ::if_freenameindex);
  // The flags are asked for through a socket, and any will do; nothing is sent on it.
  varnit::UniqueFd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!probe.valid()) throw std::system_error(errno, std::generic_category(), "socket");
  std::vector<std::string> lines;
  // The array has no length: an entry with index 0 ends it.
  for (struct if_nameindex* entry = found; entry->if_index != 0; ++entry) {
    ifreq request{};
    // The request starts zeroed, so copying at most IFNAMSIZ - 1 bytes always leaves a terminating
    // zero.
    std::strncpy(request.ifr_name, entry->if_name, IFNAMSIZ - 1);
    if (::ioctl(probe.get(), SIOCGIFFLAGS, &request) != 0) continue;  // gone meanwhile
    lines.push_back(
        fmt::format("{} {}", entry->if_name, request.ifr_flags & IFF_UP ? "up" : "down"));
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// A command of two words without arguments, and what it answers.
struct PlainCommand {
  // The two words joined by a single space, the form handle_line() builds for the comparison.
  std::string_view verb;
  std::function<std::vector<std::string>(DeviceState&)> run;
};

const std::vector<PlainCommand>& plain_commands() {
  // One table serves all sessions, so the entries capture nothing and get the state as an
  // argument.
  static const std::vector<PlainCommand> commands = {
      {"show version",
       [](DeviceState& state) -> std::vector<std::string> {
         return {fmt::format("simdevice {} version {}", state.name(), kVersion)};
       }},
      {"show config", [](DeviceState& state) { return listing(state.config_entries()); }},
      {"show flash", [](DeviceState& state) { return listing(state.flash_images()); }},
      {"show interfaces", [](DeviceState&) { return network_interfaces(); }},
      {"erase config",
       [](DeviceState& state) {
         state.erase_config();
         return std::vector<std::string>{};
       }},
      {"erase flash",
       [](DeviceState& state) {
         state.erase_flash();
         return std::vector<std::string>{};
       }},
  };
  return commands;
}

}  // namespace

void CommandSession::feed(std::string_view data) {
  while (!data.empty() && !finished_) {
    // Tested on every pass, because a load command handled in the previous pass turns the rest of
    // `data` into image bytes.
    if (loading_) {
      receive(data);
      continue;
    }
    size_t newline = data.find('\n');
    size_t taken = newline == std::string_view::npos ? data.size() : newline;
    // Checked before appending and across pieces, so partial_line_ never grows past the limit even
    // if no newline ever comes. The newline does not count but a CR does: 4096 bytes and LF pass,
    // a 4097th byte is refused.
    if (partial_line_.size() + taken > kLongestLine) {
      refuse(fmt::format("command line longer than {} bytes", kLongestLine));
      finished_ = true;
      return;
    }
    partial_line_.append(data.substr(0, taken));
    if (newline == std::string_view::npos) return;
    data.remove_prefix(newline + 1);
    std::string line = std::move(partial_line_);
    // A moved-from string has no specified content, so it is emptied explicitly before the next
    // line is gathered.
    partial_line_.clear();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    handle_line(line);
  }
}

void CommandSession::handle_line(std::string_view line) {
  std::vector<std::string_view> words = split_words(line);
  if (words.empty()) return;
  // A command's lines are complete before reply() writes anything, so one that throws leaves a
  // single ERROR line and no half reply, and the session goes on.
  try {
    if (words[0] == "quit" && words.size() == 1) {
      reply({});
      finished_ = true;
      return;
    }
    // Decided by the first word alone, so that a malformed load also reaches start_load(), which
    // ends the session, instead of passing as an unknown command with its image bytes read as
    // further commands.
    if (words[0] == "load") {
      start_load(words);
      return;
    }
    std::string verb(words[0]);
    // Rejoined with one space, so "show\tversion" finds the entry "show version".
    if (words.size() > 1) verb += fmt::format(" {}", words[1]);
    if (verb == "verify image") {
      if (words.size() != 4) return refuse("usage: verify image <name> <sha256 or byte count>");
      return reply({state_.verify_image(words[2], words[3])});
    }
    for (const auto& command : plain_commands()) {
      if (command.verb == verb && words.size() == 2) return reply(command.run(state_));
    }
    refuse(fmt::format("unknown command '{}'", quoted_start(line)));
  } catch (const std::exception& failure) {
    refuse(failure.what());
  }
}

void CommandSession::start_load(const std::vector<std::string_view>& words) {
  // What follows a load is image data: a load the session cannot size ends the connection.
  std::uintmax_t size = 0;
  bool sized = false;
  if (words.size() == 4 && words[1] == "image") {
    auto [end, ec] = std::from_chars(words[3].data(), words[3].data() + words[3].size(), size);
    // The whole word must be a number: "12ab" stops early at 'a', and "ten", "-1" or a value too
    // large for the type fail to parse.
    sized = ec == std::errc() && end == words[3].data() + words[3].size();
  }
  if (!sized) {
    refuse("usage: load image <name> <size>");
    finished_ = true;
    return;
  }
  if (size > kLargestImage) {
    refuse(fmt::format("image of {} bytes is larger than the flash takes ({} bytes)", size,
                       kLargestImage));
    finished_ = true;
    return;
  }
  // Set before begin_image(), which may throw: the session must then still treat the announced
  // bytes as data.
  loading_ = std::string(words[2]);
  bytes_due_ = size;
  load_failure_.clear();
  try {
    upload_.emplace(state_.begin_image(words[2]));
  } catch (const std::exception& failure) {
    load_failure_ = failure.what();  // the bytes are still read, then dropped
  }
  std::string_view none;
  receive(none);  // an empty image is complete at once
}

// Takes at most the bytes still due and leaves the rest in `data` for feed(). With 11 due and
// "hello worldload", it takes "hello world" and leaves "load". The load is answered once, when
// nothing is due any more.
void CommandSession::receive(std::string_view& data) {
  size_t take = static_cast<size_t>(std::min<std::uintmax_t>(bytes_due_, data.size()));
  if (upload_) {
    try {
      upload_->write(data.substr(0, take));
    } catch (const std::exception& failure) {
      load_failure_ = failure.what();
      upload_.reset();
    }
  }
  // Counted whether or not the bytes were stored; this keeps the session in step with the client
  // after a failed write.
  data.remove_prefix(take);
  bytes_due_ -= take;
  if (bytes_due_ > 0) return;

  // The name is saved for the reply before the reset, which switches feed() back to command lines.
  std::string name = std::move(*loading_);
  loading_.reset();
  std::uintmax_t size = 0;
  if (upload_) {
    try {
      upload_->commit();
      size = upload_->size();
    } catch (const std::exception& failure) {
      load_failure_ = failure.what();
    }
    upload_.reset();
  }
  if (!load_failure_.empty()) return refuse(load_failure_);
  reply({fmt::format("{} {}", name, size)});
}

void CommandSession::reply(const std::vector<std::string>& lines) {
  // The count comes first so that the client knows how many lines to read. Since one_line()
  // removes newlines, a file name containing one cannot upset it.
  output_ += fmt::format("OK {}\n", lines.size());
  for (const auto& line : lines) {
    output_ += one_line(line);
    output_ += '\n';
  }
}

void CommandSession::refuse(std::string_view message) {
  output_ += fmt::format("ERROR {}\n", one_line(message));
}

}  // namespace simdevice
