#include "varnit/core/secret_text.h"

#include <gtest/gtest.h>

namespace varnit {
namespace {

TEST(SecretName, MarkersInAnyCaseAndPlace) {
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
      {"PATH", false},
      {"PATTERN_DIR", false},
      {"User Id", false},
      {"Server", false},
      {"DATABASE_URL", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_secret_name(c.name), c.secret) << c.name;
}

TEST(MaskSecrets, UrlCredentialsAndSecretFields) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      // Connection strings: the password field, in any of its spellings, and nothing else.
      {"Server=db;User Id=u;Password=pw;", "Server=db;User Id=u;Password=***;"},
      {"Driver={X};Server=db;UID=u;PWD={p;w};Port=1", "Driver={X};Server=db;UID=u;PWD=***;Port=1"},
      {"host=db password='a b;c' port=5432", "host=db password=*** port=5432"},
      {"Password=my pass;Server=db", "Password=***;Server=db"},
      // A query's secret field; a URL's credentials beside it; parts that overlap are joined.
      {"https://h/x?access_token=T0k&page=2", "https://h/x?access_token=***&page=2"},
      {"http://u:pw@h/?key=K1", "http://u:***@h/?key=***"},
      {"//h/?token=a@b", "//***"},
      // An option joined to its value.
      {"--result-postback-token=Bearer s3cr3tTK", "--result-postback-token=***"},
      // Nothing to hide: fields with no secret name, empty values, text without fields.
      {"visible=value", "visible=value"},
      {"Server=db;User Id=u;", "Server=db;User Id=u;"},
      {"Password=;token=", "Password=;token="},
      {"--loglevel=DEBUG --runinfo-dir=/tmp/token", "--loglevel=DEBUG --runinfo-dir=/tmp/token"},
      {"", ""},
  };
  for (const auto& [text, masked] : cases) EXPECT_EQ(mask_secrets(text), masked) << text;
}

}  // namespace
}  // namespace varnit
