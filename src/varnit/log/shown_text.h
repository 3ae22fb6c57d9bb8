// Text as it leaves the program, on the screen or in a log: the one place where what any message,
// dump, trace or peer's reply holds is made safe to show, whoever made it.
//
// - Every secret is hidden (varnit::mask_secrets).
// - Every control character is shown escaped: "\x1b" (ESC, and the other C0 characters), "\r" (a
//   carriage return but the one of a "\r\n" line end), "\x7f" (DEL), "\u009b" (the C1 characters,
//   as UTF-8), "\u202e" (the marks that reorder or break lines: U+061C, U+200E, U+200F,
//   U+2028 to U+202E, U+2066 to U+2069), "\xff" (a byte that is not UTF-8), so that no text can
//   move the cursor, clear or colour the screen or reorder what it shows. Backslashes stay as
//   they are.
// - Text of several lines keeps its line feeds and tabs (a trace, a dump, a reply body), except a
//   line feed that would begin a line looking like a log record: that one is shown as "\n", so
//   that no text can forge a record. A line looks like a record when it begins as the record's
//   format begins up to its message (varnit::Formatter::begins_like_record: for the framework
//   format a time stamp, ": %", a logger's name, "-", a level's name and ": "); a format that
//   begins with the message has no such lead, and keeps every line.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

namespace varnit {

/// Whether a line (the text from the line's start to the text's end) begins like a log record.
/// Empty: no line does.
using RecordShape = std::function<bool(std::string_view line)>;

/// Whether a line begins like a record of the framework format (kDefaultLogFormat).
bool begins_like_framework_record(std::string_view line);

/// Appends `text` to `out` with its control characters escaped (see the file comment); line
/// feeds and tabs are kept unless `one_line`, but a line feed before a line that
/// `looks_like_record`. Throws only std::bad_alloc.
void append_escaped(std::string& out, std::string_view text, const RecordShape& looks_like_record,
                    bool one_line = false);

/// Appends `text` to `out` as it may be shown: its secrets masked, then its control characters
/// escaped (see append_escaped). Throws only std::bad_alloc.
void append_shown(std::string& out, std::string_view text, const RecordShape& looks_like_record,
                  bool one_line = false);

/// `text` as it may be shown beside the records of the framework format (append_shown).
std::string shown_text(std::string_view text);

/// Writes shown_text(text) to `stream` and flushes it: for what the program writes to standard
/// output or error without a logger. Throws nothing.
void write_shown(std::FILE* stream, std::string_view text) noexcept;

}  // namespace varnit
