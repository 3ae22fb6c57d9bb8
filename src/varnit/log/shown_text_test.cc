#include "varnit/log/shown_text.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "varnit/log/log_formatters.h"
#include "varnit/log/log_handlers.h"
#include "varnit/log/managed_handlers.h"
#include "varnit/testing/log_test_support.h"

namespace varnit {
namespace {

using test_support::read_file;
using test_support::TempDir;

// A control character and how the sink shows it; `kept` when a message keeps it as it is.
struct Control {
  std::string bytes;
  std::string escaped;
  bool kept_in_message = false;
};

// Every C0 character, DEL, every C1 character (UTF-8), the marks that reorder or break lines,
// and bytes that are not UTF-8 (a C1 character's raw byte among them).
std::vector<Control> controls() {
  std::vector<Control> all;
  for (int c = 0; c < 0x20; ++c) {
    std::string escaped = c == '\n'   ? "\\n"
                          : c == '\t' ? "\\t"
                          : c == '\r' ? "\\r"
                                      : fmt::format("\\x{:02x}", c);
    all.push_back({std::string(1, static_cast<char>(c)), escaped, c == '\n' || c == '\t'});
  }
  all.push_back({"\x7f", "\\x7f"});
  for (int c = 0x80; c <= 0x9f; ++c) {
    all.push_back({fmt::format("\xc2{}", static_cast<char>(c)), fmt::format("\\u{:04x}", c)});
  }
  for (unsigned c : {0x061cu, 0x200eu, 0x200fu, 0x2028u, 0x2029u, 0x202au, 0x202bu, 0x202cu,
                     0x202du, 0x202eu, 0x2066u, 0x2067u, 0x2068u, 0x2069u}) {
    std::string bytes;
    if (c < 0x800) {
      bytes = {static_cast<char>(0xc0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3f))};
    } else {
      bytes = {static_cast<char>(0xe0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3f)),
               static_cast<char>(0x80 | (c & 0x3f))};
    }
    all.push_back({bytes, fmt::format("\\u{:04x}", c)});
  }
  for (unsigned char c : {0x9bu, 0xffu, 0xc0u, 0xedu}) {
    all.push_back({std::string(1, static_cast<char>(c)), fmt::format("\\x{:02x}", c)});
  }
  return all;
}

// What a record of another process would read like, forged after the control character.
constexpr std::string_view kForged = "2026-01-01T00:00:00: %root-INFO: Device 'R9' clean passed";

// The kinds of text from outside that reach a record: a peer's reply, a device's name, a value
// of the clean information in its dump, a failure's message in a trace, and a logger named after
// a device. "{}" is where the outside text goes.
struct Place {
  const char* name;
  const char* logger;
  const char* message;
};
constexpr Place kPlaces[] = {
    {"peer reply", "varnit.upload", "Result upload failed: 400 Bad Request: {}"},
    {"device name", "wispen", "Device '{}' clean failed"},
    {"dump value", "wispen", "Clean Information\n{{'devices': {{'R1': {{'image': '{}'}}}}}}\n"},
    {"trace", "wispen", "Failed.\nTraceback (most recent call last):\n  File \"x\"\nError: {}"},
    {"logger name", "wispen.device.{}", "clean step 1 passed"},
};

// The sinks: the screen (the framework format, as the program sets it), the run's log and a
// device's own log.
struct Sinks {
  explicit Sinks(const TempDir& dir)
      : screen_path((dir.path() / "screen").string()),
        screen_file(std::fopen(screen_path.c_str(), "w")),
        screen(std::make_shared<StreamHandler>(screen_file, "<stdout>")),
        run_log(std::make_shared<FileHandler>((dir.path() / "Wispen.log").string())),
        device_log(std::make_shared<TaskLogHandler>()) {
    screen->set_formatter(std::make_shared<ColouredScreenFormatter>());
    device_log->changeFile((dir.path() / "R1.log").string());
  }
  ~Sinks() { std::fclose(screen_file); }
  void handle(const LogRecord& record) {
    for (Handler* handler :
         {static_cast<Handler*>(screen.get()), static_cast<Handler*>(run_log.get()),
          static_cast<Handler*>(device_log.get())}) {
      handler->handle(record);
    }
  }
  std::vector<std::pair<std::string, std::string>> outputs(const TempDir& dir) const {
    std::fflush(screen_file);
    return {{"screen", read_file(screen_path)},
            {"Wispen.log", read_file(dir.path() / "Wispen.log")},
            {"device log", read_file(dir.path() / "R1.log")}};
  }

  std::string screen_path;
  FILE* screen_file;
  std::shared_ptr<StreamHandler> screen;
  std::shared_ptr<FileHandler> run_log;
  std::shared_ptr<TaskLogHandler> device_log;
};

// The lines of `text` that begin with a time stamp, as a record of the framework format does.
size_t record_lines(std::string_view text) {
  constexpr std::string_view kTimeStamp = "0000-00-00T00:00:00: %";
  size_t count = 0;
  for (size_t line = 0; line < text.size();) {
    std::string_view rest = text.substr(line);
    bool record = rest.size() >= kTimeStamp.size();
    for (size_t i = 0; record && i < kTimeStamp.size(); ++i) {
      char lead = kTimeStamp[i];
      record = lead == '0' ? rest[i] >= '0' && rest[i] <= '9' : rest[i] == lead;
    }
    count += record;
    size_t end = text.find('\n', line);
    line = end == std::string_view::npos ? text.size() : end + 1;
  }
  return count;
}

// No control character of text from outside reaches a sink raw: each shows escaped, and none can
// start a line that passes for a record, whichever kind of text carries it.
TEST(LogSink, EveryControlCharacterOfOutsideTextShowsEscapedAndForgesNoRecord) {
  for (const Place& place : kPlaces) {
    for (const Control& control : controls()) {
      TempDir dir;
      Sinks sinks(dir);
      std::string outside = "R1" + control.bytes + std::string(kForged);
      LogRecord record{kInfo, fmt::format(fmt::runtime(place.logger), outside),
                       fmt::format(fmt::runtime(place.message), outside), get_time(), 1};
      sinks.handle(record);
      for (const auto& [sink, text] : sinks.outputs(dir)) {
        SCOPED_TRACE(
            fmt::format("{} in a {} to the {}: {}", control.escaped, place.name, sink, text));
        EXPECT_EQ(record_lines(text), 1u);
        bool kept = control.kept_in_message && std::string_view(place.name) != "logger name";
        if (!kept || control.bytes == "\n") {
          EXPECT_NE(text.find("R1" + control.escaped + "2026"), std::string::npos);
        }
        for (unsigned char c : text) {
          if (c == '\n' || c == '\t') continue;
          EXPECT_TRUE(c >= 0x20 && c < 0x7f) << "raw byte " << static_cast<int>(c);
        }
        EXPECT_EQ(text.find("\xc2\x9b"), std::string::npos);
        EXPECT_EQ(text.find("\xe2\x80\xae"), std::string::npos);
      }
    }
  }
}

// The program's own text of several lines stays as users read it: a trace's lines, the lines of a
// dump, a "\r\n" line end, tabs; only a line that would pass for a record is joined to the one
// before it.
TEST(LogSink, TheProgramsOwnLinesStayLines) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Failed.\nTraceback (most recent call last):\n  File \"x\", line 1\nValueError: bad",
       "Failed.\nTraceback (most recent call last):\n  File \"x\", line 1\nValueError: bad"},
      {"error:\r\n\r\nboom\n", "error:\r\n\r\nboom\n"},
      {"a\tb\n\tc", "a\tb\n\tc"},
      {"Clean Information\n{'devices': {'R1': {}}}\n",
       "Clean Information\n{'devices': {'R1': {}}}\n"},
      {"x\n2026-01-01T00:00:00: %root-INFO: y", "x\\n2026-01-01T00:00:00: %root-INFO: y"},
      {"x\r\n2026-01-01T00:00:00: %root-INFO: y", "x\\r\\n2026-01-01T00:00:00: %root-INFO: y"},
      {"x\n 2026-01-01T00:00:00: %root-INFO: y", "x\n 2026-01-01T00:00:00: %root-INFO: y"},
      {"x\n2026-01-01T00:00:00: %root-INFO:y", "x\n2026-01-01T00:00:00: %root-INFO:y"},
      {"x\n2026-01-01T00:00:00: %a.b-c-Level 15: y", "x\\n2026-01-01T00:00:00: %a.b-c-Level 15: y"},
      {"x\n2026-01-01T00:00:00: %wispen.R 1-INFO: y",
       "x\\n2026-01-01T00:00:00: %wispen.R 1-INFO: y"},
      {"\x1b[31mred\x1b[0m \xc3\xa9t\xc3\xa9 \xe2\x82\xac \\x1b",
       "\\x1b[31mred\\x1b[0m \xc3\xa9t\xc3\xa9 \xe2\x82\xac \\x1b"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(shown_text(text), shown) << text;
  // A record's own format is what a line must not begin like; one that begins with the message
  // has no lead, and keeps its lines.
  Formatter bare("{message} ({levelname})");
  EXPECT_EQ(bare.format(LogRecord{kInfo, "r", "a\nINFO: b", get_time(), 1}, false),
            "a\nINFO: b (INFO)");
  Formatter levelled("{levelname}: {message}");
  EXPECT_EQ(levelled.format(LogRecord{kInfo, "r", "a\nERROR: b\nc", get_time(), 1}, false),
            "INFO: a\\nERROR: b\nc");
  Formatter formatter(kDefaultLogFormat);
  std::string line = formatter.format(
      LogRecord{kInfo, "r", "a\n1999-12-31T23:59:59: %x-INFO: b\nc", get_time(), 1}, false);
  EXPECT_EQ(record_lines(line), 1u) << line;
  EXPECT_NE(line.find("a\\n1999-12-31T23:59:59: %x-INFO: b\nc"), std::string::npos) << line;
}

// A record shows no secret, whoever made its message: a peer echoing a token, an error quoting
// a user's value.
TEST(LogSink, ARecordShowsNoSecret) {
  TempDir dir;
  Sinks sinks(dir);
  for (std::string_view message :
       {"upload failed: 401: you sent Authorization: Bearer tok-Qv7Xz9", "your token=tok-Qv7Xz9",
        "unknown level 'http://u:tok-Qv7Xz9@h'", "{'login_password': 'tok-Qv7Xz9'}"}) {
    sinks.handle(LogRecord{kError, "wispen", std::string(message), get_time(), 1});
  }
  sinks.handle(LogRecord{kError, "wispen.http://u:tok-Qv7Xz9@h", "x", get_time(), 1});
  for (const auto& [sink, text] : sinks.outputs(dir)) {
    EXPECT_EQ(text.find("Qv7X"), std::string::npos) << sink << ": " << text;
    EXPECT_NE(text.find("***"), std::string::npos) << sink;
  }
}

}  // namespace
}  // namespace varnit
