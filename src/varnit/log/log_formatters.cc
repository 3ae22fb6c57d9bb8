#include "varnit/log/log_formatters.h"

#include "fmt/format.h"
#include "varnit/core/error.h"

namespace varnit {

Formatter::Formatter(std::string_view format, std::string_view date_format)
    : date_format_(date_format) {
  std::string literal;
  auto flush_literal = [&] {
    if (!literal.empty()) pieces_.push_back({Field::kLiteral, std::move(literal)});
    literal.clear();
  };
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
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
    flush_literal();
    pieces_.push_back({field, {}});
    i = close;
  }
  flush_literal();
}

std::string Formatter::format(const LogRecord& record, bool /*terminal*/) const {
  // Room for the line, its time stamp and the line feed a handler adds: one allocation.
  constexpr size_t kRoomBesideTheMessage = 128;
  std::string out;
  out.reserve(record.message.size() + record.logger_name.size() + kRoomBesideTheMessage);
  for (const Piece& piece : pieces_) {
    switch (piece.field) {
      case Field::kLiteral:
        out += piece.literal;
        break;
      case Field::kAsctime:
        out += format_time(record.time, date_format_);
        break;
      case Field::kName:
        out += record.logger_name;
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
        out += record.message;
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
  return colour + text + "\x1b[0m";
}

}  // namespace varnit
