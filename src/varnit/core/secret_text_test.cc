#include "varnit/core/secret_text.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "varnit/testing/secret_spellings_test_support.h"

namespace varnit {
namespace {

TEST(SecretName, MarkersInAnyCaseAndPlaceButNotTheSettingsOfASecret) {
  struct Case {
    const char* name;
    bool secret;
  } cases[] = {
      {"API_TOKEN", true},
      {"db_password", true},
      {"Pwd", true},
      {"AZURE_CREDS", true},
      {"SLACK_HOOK_URL", true},
      {"X_BEARER", true},
      {"KEYRING", true},
      {"GITHUB_PAT", true},
      {"pat_for_ci", true},
      {"--api-token", true},
      {"Session_Cookie", true},
      {"X-Amz-Signature", true},
      {"sig", true},
      {"-db_secret", true},
      {"apiKeyId", true},
      // The settings of a secret, named by their last word.
      {"-Dhttp.auth.preference", false},
      {"-Dsession.timeout", false},
      {"sessionTimeout", false},
      {"token_type", false},
      {"--api-key-file", false},
      {"SSH_AUTH_SOCK", false},
      // No marker, or one inside another word.
      {"SIGNAL", false},
      {"PATH", false},
      {"PATTERN_DIR", false},
      {"User Id", false},
      {"Server", false},
      {"DATABASE_URL", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_secret_name(c.name), c.secret) << c.name;
}

// A place a secret can stand in a text, and a part of the text around it that stays readable: the
// mask ends where the field ends.
struct SecretForm {
  const char* text;  // "{}": the secret
  const char* kept;
  bool user_part = false;  // the secret stands as a URL's user: no ":" or "@" in it
};

constexpr SecretForm kSecretForms[] = {
    // Fields: "=" with blanks or not, ":" forms, quoted or not, the word after a bare "=".
    {"Server=db; Password = {};Port=1", "Port=1"},
    {"Server=db;User Id=u;Password={};", "User Id=u;"},
    {"host=db password='{}' port=5432", "port=5432"},
    {"{{\"password\": \"{}\", \"user\": \"bob\"}}", "\"user\": \"bob\""},
    {"{{\"auth\": {{\"token\": \"{}\"}}, \"n\": 1}}", "\"n\": 1"},
    {"Authorization: Bearer {}", "Authorization: "},
    {"X-Api-Key: {}\nAccept: text/plain", "Accept: text/plain"},
    {"password: {}\nuser: bob", "user: bob"},
    {"--result-postback-token= {}", "--result-postback-token="},
    {"token=Bearer {} mode=1", "mode=1"},
    {"-Ddb.password={} -Dsession.timeout=30", "-Dsession.timeout=30"},
    {"--api-key={}", "--api-key="},
    {"<conn password=\"{}\" user=\"bob\"/>", "user=\"bob\"/>"},
    // Queries.
    {"https://h.example/x?access_token={}&page=2", "&page=2"},
    {"https://h.example/x?sig={}&sv=2", "&sv=2"},
    {"https://b.example/o?X-Amz-Signature={}&X-Amz-Date=1", "&X-Amz-Date=1"},
    {"POST to http://h.example/r?token={} failed", " failed"},
    // URLs that parse, and URLs that do not.
    {"postgres://u:{}@db.example:5432/app", "db.example:5432/app"},
    {"https://{}@git.example/r", "git.example/r", true},
    {"//u:{}@h.example/r", "h.example/r"},
    {"http:/u:{}@h.example/", "h.example/"},
    {"u:{}@127.0.0.1:9/results", "127.0.0.1:9/results"},
    {"http:u:{}@host.example/", "host.example/"},
    {"http:\\\\u:{}@host.example/", "host.example/"},
    {"http://u:p {}@host.example/", "host.example/"},
    {"http://u:p'{}@host.example/", "host.example/"},
    {"ftp://u:{}@[::1]:21/", "[::1]:21/"},
    // Blocks and elements.
    {"-----BEGIN PRIVATE KEY-----\n{}\n-----END PRIVATE KEY-----", "-----END PRIVATE KEY-----"},
    {"-----BEGIN OPENSSH PRIVATE KEY-----\nb3Bl\n{}\n", "-----BEGIN OPENSSH PRIVATE KEY-----"},
    {"<password>{}</password><user>bob</user>", "<user>bob</user>"},
    {"<db:ApiKey kind=\"x\">{}</db:ApiKey>", "</db:ApiKey>"},
};

// Secret values of several shapes: plain, with the characters URLs and fields use, base64.
constexpr const char* kSecretValues[] = {"Sx1fq7", "p@ss:w/rd", "Tk+9/aQ==", "a-b_c.d~e"};

TEST(MaskSecrets, EverySpellingOfASecretIsHiddenWithEachValue) {
  for (const SecretForm& form : kSecretForms) {
    for (std::string_view value : kSecretValues) {
      if (form.user_part && value.find_first_of(":@/") != std::string_view::npos) continue;
      std::string text = fmt::format(fmt::runtime(form.text), value);
      std::string masked = mask_secrets(text);
      SCOPED_TRACE(text + "  ->  " + masked);
      EXPECT_EQ(masked.find(value), std::string::npos);
      // No piece of the value either: the mask covers it whole.
      for (size_t i = 0; i + 3 <= value.size(); ++i) {
        std::string_view piece = value.substr(i, 3);
        if (text.find(piece) == text.rfind(piece)) {
          EXPECT_EQ(masked.find(piece), std::string::npos) << piece;
        }
      }
      EXPECT_NE(masked.find("***"), std::string::npos);
      EXPECT_NE(masked.find(form.kept), std::string::npos) << form.kept;
    }
  }
}

// Every printable punctuation mark at the start, in the middle and at the end of a secret, in every
// spelling: no four consecutive characters of it show, and the text around it stays.
TEST(MaskSecrets, NoPieceOfAGeneratedSecretShowsInAnySpelling) {
  using namespace varnit::testing;
  for (const SecretSpelling& spelling : secret_spellings()) {
    std::string frame = spelt(spelling, "");
    for (const SecretValue& value : secret_values()) {
      if (!writes(spelling, value)) continue;
      std::string written = encoded(value.text, spelling.encoding);
      std::string text = spelt(spelling, written);
      std::string masked = mask_secrets(text);
      SCOPED_TRACE(text + "  ->  " + masked);
      EXPECT_EQ(shown_piece(masked, written, frame), "");
      // A quote, a bracket or a backslash may open or escape what the text around it reads: the
      // mask may then run on, which hides more, never less.
      if (value.text.find_first_of("\"'`{}()[]<>\\") == std::string::npos) {
        EXPECT_NE(masked.find(spelling.kept), std::string::npos) << spelling.kept;
      }
    }
  }
}

// A value ends where its word ends: a mark inside it ends it only where the text around the field
// proves the mark a separator.
TEST(MaskSecrets, AValueRunsToTheEndOfItsWordUnlessItsContextProvesASeparator) {
  const std::pair<const char*, const char*> cases[] = {
      {"-db_password=Xy7&k9Pq", "-db_password=***"},
      {"-db_password Xy7&k9Pq", "-db_password ***"},
      {"JAVA_OPTS=-Djavax.net.ssl.keyStorePassword=Xy7&k9Pq",
       "JAVA_OPTS=-Djavax.net.ssl.keyStorePassword=***"},
      {"DB_CONN=Server=db;Password=ab\"cdSECRET;", "DB_CONN=Server=db;Password=***;"},
      {"Password=ab;cd", "Password=***"},
      {"Password=ab;cd;Server=db", "Password=***;Server=db"},
      {"Password=\"ab;\"\"cd\";Port=1", "Password=***;Port=1"},
      {"token=a'b\"c`d", "token=***"},
      {"token=(ab)cd", "token=***"},
      // Proven: a URL's query, a connection string, a quote or bracket opened before the field.
      {"https://h/x?token=ab&page=2", "https://h/x?token=***&page=2"},
      {"https://h/x?a=1&sig=ab;cd&sv=2", "https://h/x?a=1&sig=***&sv=2"},
      {"Server=db;Password=ab;Port=1", "Server=db;Password=***;Port=1"},
      {"Set-Cookie: a=1; session=ab; lang=en", "Set-Cookie: ***; session=***; lang=en"},
      {"theme=dark; session=ab; lang=en", "theme=dark; session=***; lang=en"},
      {"option '--password=ab' refused", "option '--password=***' refused"},
      {"(token=ab) refused", "(token=***) refused"},
      {"{password: ab, user: bob}", "{password: ***, user: bob}"},
      // The spaced option, in an environment's value as on a command line.
      {"PYTEST_ADDOPTS=--db-password hunter2 -v", "PYTEST_ADDOPTS=--db-password *** -v"},
      {"--token P4 --api-key P5 --verbose", "--token *** --api-key *** --verbose"},
      {"--api-key Bearer P6 -v", "--api-key *** -v"},
      {"--api-key 'a b' -v", "--api-key *** -v"},
      {"--api-key:P7 -v", "--api-key:*** -v"},
      {"sent Bearer tok-1 back", "sent Bearer *** back"},
      // Nothing to hide: an option that takes nothing, a missing value.
      {"--password --verbose", "--password --verbose"},
      {"the option --token is needed", "the option --token *** needed"},
  };
  for (const auto& [text, masked] : cases) EXPECT_EQ(mask_secrets(text), masked) << text;
}

// Spellings found while trying to break the rule: other assignments, a value on the lines below
// its field, a whole authorization header, an element's character data.
TEST(MaskSecrets, SpellingsBeyondTheTableAreHiddenToo) {
  const std::pair<const char*, const char*> cases[] = {
      {"password => 'hunter2', user => 'bob'", "password => ***, user => 'bob'"},
      {"password := hunter2", "password := ***"},
      {"{\"password\":\n  \"hunter2\"}", "{\"password\":\n  ***"},
      {"password: |\n  hunter2\n\n  more\nuser: bob", "password: ***\nuser: bob"},
      {"credentials:\n  password: hunter2\n  user: bob",
       "credentials:\n  password: ***\n  user: bob"},
      {"Authorization: Digest username=\"u\", response=\"hunter2\"\nHost: h",
       "Authorization: ***\nHost: h"},
      {"<password><![CDATA[hun<ter2]]></password>", "<password>***</password>"},
      {"jdbc:mysql://h/db?user=u&password=hunter2&ssl=true",
       "jdbc:mysql://h/db?user=u&password=***&ssl=true"},
      {"redis://:hunter2@h:6379/0", "redis://:***@h:6379/0"},
  };
  for (const auto& [text, masked] : cases) EXPECT_EQ(mask_secrets(text), masked) << text;
}

TEST(MaskSecrets, WhatHoldsNoSecretStaysReadable) {
  const char* texts[] = {
      // URLs that parse, with an "@" in their path or query.
      "http://127.0.0.1:9/results?notify=bob@example.com",
      "https://hooks.example.com/notify?channel=ops&user=bob@example.com",
      "http://host:8080/p?x=u:p@q",
      "http://[::1]:8080/a@b",
      "see http://host:8080 and bob@example.com",
      // E-mail addresses.
      "bob@example.com",
      "mailto:bob@example.com",
      "Contact bob.smith@example.org, or sip:alice@example.org",
      // Options and settings.
      "-Dhttp.auth.preference=basic -Dsession.timeout=30",
      "--loglevel=DEBUG --runinfo-dir=/tmp/token",
      "--clean-file token.yaml --api-key-file=/etc/k",
      "token_type=bearer expires_in=3600",
      // Paths, empty values, names without a value, certificates.
      "/usr/bin:/opt/a@1/bin",
      "Password=;token=",
      "The key is missing; token: ",
      "<password/><token kind=\"x\"/>",
      "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----",
      "SIGNAL=TERM",
      "",
  };
  for (std::string_view text : texts) EXPECT_EQ(mask_secrets(text), text);
}

}  // namespace
}  // namespace varnit
