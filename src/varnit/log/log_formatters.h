// How a log record becomes a line of text.
//
// A format is plain text with fields in braces: {asctime} (the record's time formatted by the
// date format, see format_time), {name} (the logger's dotted name), {levelname} ("INFO"),
// {levelno} (20), {process} (the process id) and {message}. "{{" and "}}" are literal braces.
// The framework's format is kDefaultLogFormat, e.g.
//   "2026-12-17T04:08:50: %varnit.wispen.bases-INFO: Launching dynamic topology ..."
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "varnit/log/log_record.h"

namespace varnit {

inline constexpr std::string_view kDefaultLogFormat = "{asctime}: %{name}-{levelname}: {message}";
inline constexpr std::string_view kDefaultDateFormat = "%Y-%m-%dT%H:%M:%S";

class Formatter {
 public:
  /// Parses `format`; throws InvalidValueError naming an unknown field or an unclosed brace.
  explicit Formatter(std::string_view format = "{message}",
                     std::string_view date_format = kDefaultDateFormat);
  virtual ~Formatter() = default;

  /// The record as text (no trailing line feed), its message and logger name shown by the one
  /// rule of varnit/log/shown_text.h (secrets masked, control characters escaped, no line of the
  /// message beginning like a record: begins_like_record, the time stamp shaped as this
  /// record's). `terminal` tells whether the text goes to a terminal, for formatters that
  /// decorate. Throws only std::bad_alloc.
  virtual std::string format(const LogRecord& record, bool terminal) const;

  /// Whether `line` (from a line's start to the text's end) begins as a record of this format
  /// begins up to its message: its literal text, a time stamp shaped as the date format writes
  /// one (a digit for a digit), a logger's name, a level's name or number, a process id. False when the format begins with the message. Throws nothing.
  bool begins_like_record(std::string_view line) const;

 private:
  enum class Field { kLiteral, kAsctime, kName, kLevelName, kLevelNo, kProcess, kMessage };
  struct Piece {
    Field field;
    std::string literal;
  };
  bool lead_matches(std::string_view line, size_t piece, std::string_view time_shape) const;

  std::vector<Piece> pieces_;
  std::string date_format_;
  std::string time_shape_;  // a time stamp as the date format writes one
};

/// The framework format, coloured by level (ANSI escapes) when the text goes to a terminal:
/// DEBUG grey, INFO plain, WARNING yellow, ERROR red, CRITICAL bold red.
class ColouredScreenFormatter : public Formatter {
 public:
  ColouredScreenFormatter();
  std::string format(const LogRecord& record, bool terminal) const override;
};

}  // namespace varnit
