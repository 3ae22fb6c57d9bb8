/*
 * Parses a log format once into a list of literal and field pieces, then walks that list for two
 * purposes. Formatting appends each piece's text for a record; matching checks whether a line of
 * text could begin such a record. Formatting passes the matcher to append_shown, so that message
 * lines resembling a record can be recognised. The coloured variant wraps the finished text in
 * terminal escapes.
 */
#include "varnit/log/log_formatters.h"

#include "fmt/format.h"
#include "varnit/core/ascii_case.h"
#include "varnit/core/error.h"
#include "varnit/log/shown_text.h"

namespace varnit {

Formatter::Formatter(std::string_view format, std::string_view date_format)
    : date_format_(date_format) {
  std::string literal;
  // Literal text collects across plain characters and doubled braces, and becomes one piece when a
  // field or the end of the format is reached. Empty runs add no piece.
  auto flush_literal = [&] {
    if (!literal.empty()) pieces_.push_back({Field::kLiteral, std::move(literal)});
    literal.clear();
  };
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    // Doubled braces are tested before anything else, so "{{{name}}}" reads as a literal "{", the
    // field name, and a literal "}". The extra increment skips the second brace of the pair.
    if ((c == '{' || c == '}') && i + 1 < format.size() && format[i + 1] == c) {
      literal += c;
      ++i;
      continue;
    }
    if (c == '}') throw InvalidValueError(fmt::format("Unmatched '}}' in log format '{}'", format));
    if (c != '{') {
      literal += c;
      continue;
    }
    size_t close = format.find('}', i);
    if (close == std::string_view::npos) {
      throw InvalidValueError(fmt::format("Unclosed '{{' in log format '{}'", format));
    }
    // "{}" gives an empty name, which falls through to the unknown field error.
    std::string_view name = format.substr(i + 1, close - i - 1);
    Field field;
    if (name == "asctime") {
      field = Field::kAsctime;
    } else if (name == "name") {
      field = Field::kName;
    } else if (name == "levelname") {
      field = Field::kLevelName;
    } else if (name == "levelno") {
      field = Field::kLevelNo;
    } else if (name == "process") {
      field = Field::kProcess;
    } else if (name == "message") {
      field = Field::kMessage;
    } else {
      throw InvalidValueError(fmt::format("Unknown field '{}' in log format '{}'", name, format));
    }
    // Text before the field has to be stored first, since the order of the pieces is the order of
    // output.
    flush_literal();
    pieces_.push_back({field, {}});
    i = close;
  }
  flush_literal();
  // The moment chosen does not matter: matching uses only the positions of the digits and the
  // exact characters between them.
  time_shape_ = format_time(TimePoint{}, date_format_);
}

bool Formatter::begins_like_record(std::string_view line) const {
  // With the message first there is no lead to recognise, and without this test every line would
  // match at once.
  if (pieces_.empty() || pieces_.front().field == Field::kMessage) return false;
  return lead_matches(line, 0, time_shape_);
}

// Consumes `line` piece by piece from index `piece` on, and succeeds on reaching the message or
// the end of the pieces. Fields of variable length call it again for the remaining pieces, which
// lets them try other lengths.
bool Formatter::lead_matches(std::string_view line, size_t piece,
                             std::string_view time_shape) const {
  for (; piece < pieces_.size(); ++piece) {
    const Piece& p = pieces_[piece];
    switch (p.field) {
      case Field::kMessage:
        return true;
      case Field::kLiteral:
        if (!line.starts_with(p.literal)) return false;
        line.remove_prefix(p.literal.size());
        break;
      case Field::kAsctime:
        if (line.size() < time_shape.size()) return false;
        for (size_t i = 0; i < time_shape.size(); ++i) {
          bool digit = is_ascii_digit(time_shape[i]);
          // A digit in the shape accepts any digit, while other characters must be equal:
          // "2024-03" fits "1970-01", but "2024/03" does not.
          if (digit ? !is_ascii_digit(line[i]) : line[i] != time_shape[i]) return false;
        }
        line.remove_prefix(time_shape.size());
        break;
      default: {
        // A run of the field's characters, as long as what follows it in the format allows;
        // bounded, so that telling a line costs little whatever it holds.
        auto fits = [&](char c) {
          switch (p.field) {
            case Field::kName:  // a name from outside may hold blanks
              return c != '\n' && c != '\r';
            case Field::kLevelName:
              return is_ascii_letter(c) || is_ascii_digit(c) || c == ' ';
            default:
              return is_ascii_digit(c);
          }
        };
        size_t bound = p.field == Field::kName ? 256 : 16;
        size_t longest = 0;
        while (longest < line.size() && longest < bound && fits(line[longest])) ++longest;
        // Tries the longest run first and gives back one character at a time. In
        // "%varnit.wispen.bases-INFO: hi" the name first takes all 28 characters after "%", then
        // shrinks to the 19 before "-INFO", where the rest of the default format fits. Stopping at
        // 1 means an empty field never matches.
        for (size_t n = longest; n >= 1; --n) {
          if (lead_matches(line.substr(n), piece + 1, time_shape)) return true;
        }
        return false;
      }
    }
  }
  return true;
}

std::string Formatter::format(const LogRecord& record, bool /*terminal*/) const {
  // Room for the line, its time stamp and the line feed a handler adds: one allocation.
  constexpr size_t kRoomBesideTheMessage = 128;
  std::string out;
  out.reserve(record.message.size() + record.logger_name.size() + kRoomBesideTheMessage);
  // A line of the message that would pass for a record of this format (its time stamp shaped as
  // this record's) is kept from beginning a line.
  std::string time_text = format_time(record.time, date_format_);
  // Repeats the test of begins_like_record, but with this record's own stamp in place of the
  // stored shape.
  RecordShape looks_like_record = [&](std::string_view line) {
    return !pieces_.empty() && pieces_.front().field != Field::kMessage &&
           lead_matches(line, 0, time_text);
  };
  for (const Piece& piece : pieces_) {
    switch (piece.field) {
      case Field::kLiteral:
        out += piece.literal;
        break;
      case Field::kAsctime:
        out += time_text;
        break;
      case Field::kName:
        append_shown(out, record.logger_name, {}, /*one_line=*/true);
        break;
      case Field::kLevelName:
        out += level_name(record.level);
        break;
      case Field::kLevelNo:
        out += std::to_string(record.level);
        break;
      case Field::kProcess:
        out += std::to_string(record.pid);
        break;
      case Field::kMessage:
        // The message is where text from outside the program lands: shown by the one rule.
        append_shown(out, record.message, looks_like_record);
        break;
    }
  }
  return out;
}

ColouredScreenFormatter::ColouredScreenFormatter() : Formatter(kDefaultLogFormat) {}

std::string ColouredScreenFormatter::format(const LogRecord& record, bool terminal) const {
  std::string text = Formatter::format(record, terminal);
  if (!terminal) return text;
  const char* colour = nullptr;
  // Checked from the highest level down, so a level between two named ones takes the colour of the
  // lower. From kInfo up to kWarning no branch applies and the text stays plain.
  if (record.level >= kCritical) {
    colour = "\x1b[1;31m";
  } else if (record.level >= kError) {
    colour = "\x1b[31m";
  } else if (record.level >= kWarning) {
    colour = "\x1b[33m";
  } else if (record.level < kInfo) {
    colour = "\x1b[90m";
  }
  if (colour == nullptr) return text;
  // The reset closes the text itself, so a line feed added later by a handler falls outside the
  // colour.
  return colour + text + "\x1b[0m";
}

}  // namespace varnit
