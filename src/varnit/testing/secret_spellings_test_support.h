// Generated secrets and the spellings they are written in, for the tests that check that no
// output of the program shows one: a secret value built around every printable punctuation mark
// (at its start, in its middle, at its end), written in each spelling as that syntax writes it
// (quoted and escaped, percent-encoded), and the check that no four consecutive characters of it
// show in a text.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

namespace varnit::testing {

inline constexpr std::string_view kPunctuation = "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";

/// A secret value: letters and digits around one mark.
struct SecretValue {
  std::string text;
  char mark = '\0';  // '\0': letters and digits only
  enum Place { kNone, kStart, kMiddle, kEnd } place = kNone;
};

/// Every value: one of letters and digits only, then each punctuation mark at each place. The
/// letters differ from value to value so that no value's text is another's.
inline std::vector<SecretValue> secret_values() {
  std::vector<SecretValue> values = {{"Qv7Xz9Kw", '\0', SecretValue::kNone}};
  int n = 0;
  for (char mark : kPunctuation) {
    for (auto place : {SecretValue::kStart, SecretValue::kMiddle, SecretValue::kEnd}) {
      std::string base = fmt::format("Qv{:02}Xz{}Kw", n % 100, static_cast<char>('a' + n % 26));
      ++n;
      std::string text = place == SecretValue::kStart    ? mark + base
                         : place == SecretValue::kMiddle ? base.substr(0, 4) + mark + base.substr(4)
                                                         : base + mark;
      values.push_back({text, mark, place});
    }
  }
  return values;
}

/// How a spelling writes a value.
enum class Encoding {
  kRaw,           // as it is
  kDoubleQuoted,  // in "...", with \" and \\ (JSON, a shell's double quotes)
  kSingleQuoted,  // in '...', with \' and \\ (a dump of values, a libpq setting)
  kConnection,    // as it is, or in "..." with "" for a quote where it holds ; " ' { } or =
  kPercent,       // percent-encoded but for letters, digits and -._~ (a URL's part)
  kXml,           // & < > " as entities (an element's text, an attribute's in its quotes)
};

/// A place a secret stands in a text: `text` with "{}" where the value goes, written as
/// `encoding` says; `kept` a part of the text that stays readable around it.
struct SecretSpelling {
  const char* text;
  Encoding encoding;
  const char* kept;
  bool option_value = false;  // "--name value": a value beginning with "-" would be an option
};

/// Today's spellings of a secret, and the environment's "--name value".
inline const std::vector<SecretSpelling>& secret_spellings() {
  static const std::vector<SecretSpelling> spellings = {
      {"-db_password={} --loglevel INFO", Encoding::kRaw, "--loglevel INFO"},
      {"--api-key={}", Encoding::kRaw, "--api-key="},
      {"-Djavax.net.ssl.keyStorePassword={} -Dsession.timeout=30", Encoding::kRaw,
       "-Dsession.timeout=30"},
      {"-db_password {} --loglevel INFO", Encoding::kRaw, "--loglevel INFO", true},
      {"--db-password {}", Encoding::kRaw, "--db-password ", true},
      {"--token {} --api-key x", Encoding::kRaw, "--api-key", true},
      {"Server=db;User Id=u;Password={};Port=1", Encoding::kConnection, "User Id=u;"},
      {"Server=db; Password = {};Port=1", Encoding::kConnection, "Port=1"},
      {"host=db password={} port=5432", Encoding::kSingleQuoted, "port=5432"},
      {"{{\"password\": {}, \"user\": \"bob\"}}", Encoding::kDoubleQuoted, "\"user\": \"bob\""},
      {"{{'login_password': {}, 'user': 'bob'}}", Encoding::kSingleQuoted, "'user': 'bob'"},
      {"Authorization: Bearer {}\nAccept: text/plain", Encoding::kRaw, "Accept: text/plain"},
      {"you sent Authorization: Bearer {}", Encoding::kRaw, "you sent Authorization: "},
      {"X-Api-Key: {}\nAccept: text/plain", Encoding::kRaw, "Accept: text/plain"},
      {"password: {}\nuser: bob", Encoding::kRaw, "user: bob"},
      {"your token={} was refused", Encoding::kRaw, "your token="},
      {"<conn password=\"{}\" user=\"bob\"/>", Encoding::kXml, "user=\"bob\"/>"},
      {"<password>{}</password><user>bob</user>", Encoding::kXml, "<user>bob</user>"},
      {"https://h.example/x?access_token={}&page=2", Encoding::kPercent, "&page=2"},
      {"https://b.example/o?X-Amz-Signature={}&X-Amz-Date=1", Encoding::kPercent, "&X-Amz-Date=1"},
      {"POST to http://h.example/r?sig={} failed", Encoding::kPercent, " failed"},
      {"postgres://u:{}@db.example:5432/app", Encoding::kPercent, "db.example:5432/app"},
      {"url: ftp://user:{}@host/x", Encoding::kPercent, "host/x"},
      {"unknown level 'http://u:{}@h'", Encoding::kPercent, "unknown level 'http://u:"},
      {"//u:{}@h.example/r", Encoding::kPercent, "h.example/r"},
      {"u:{}@127.0.0.1:9/results", Encoding::kPercent, "127.0.0.1:9/results"},
      {"-----BEGIN PRIVATE KEY-----\n{}\n-----END PRIVATE KEY-----", Encoding::kRaw,
       "-----END PRIVATE KEY-----"},
  };
  return spellings;
}

/// `value` as `encoding` writes it.
inline std::string encoded(std::string_view value, Encoding encoding) {
  std::string out;
  switch (encoding) {
    case Encoding::kRaw:
      return std::string(value);
    case Encoding::kDoubleQuoted:
    case Encoding::kSingleQuoted: {
      char quote = encoding == Encoding::kDoubleQuoted ? '"' : '\'';
      out += quote;
      for (char c : value) {
        if (c == quote || c == '\\') out += '\\';
        out += c;
      }
      return out += quote;
    }
    case Encoding::kConnection:
      if (value.find_first_of(";\"'{}= ") == std::string_view::npos) return std::string(value);
      out += '"';
      for (char c : value) {
        if (c == '"') out += '"';
        out += c;
      }
      return out += '"';
    case Encoding::kPercent:
      for (char c : value) {
        bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
        out +=
            unreserved ? std::string(1, c) : fmt::format("%{:02X}", static_cast<unsigned char>(c));
      }
      return out;
    case Encoding::kXml:
      for (char c : value) {
        if (c == '&')
          out += "&amp;";
        else if (c == '<')
          out += "&lt;";
        else if (c == '>')
          out += "&gt;";
        else if (c == '"')
          out += "&quot;";
        else
          out += c;
      }
      return out;
  }
  return out;
}

/// Whether `spelling` can write `value` at all: "--name -x..." reads as two options.
inline bool writes(const SecretSpelling& spelling, const SecretValue& value) {
  return !(spelling.option_value && value.text.front() == '-');
}

/// The text of `spelling` holding `value` (as written: `written`).
inline std::string spelt(const SecretSpelling& spelling, std::string_view written) {
  return fmt::format(fmt::runtime(spelling.text), written);
}

/// The first run of four consecutive characters of `secret` that `shown` holds though `frame`
/// (the text around the secret, as it is when nothing of it shows) does not; "" when none.
inline std::string shown_piece(std::string_view shown, std::string_view secret,
                               std::string_view frame) {
  for (size_t i = 0; i + 4 <= secret.size(); ++i) {
    std::string_view piece = secret.substr(i, 4);
    if (frame.find(piece) == std::string_view::npos && shown.find(piece) != std::string_view::npos)
      return std::string(piece);
  }
  return "";
}

}  // namespace varnit::testing
