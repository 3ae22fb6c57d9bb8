#include "varnit/net/curl_url.h"

#include <gtest/gtest.h>

#include <string>

#include "varnit/core/error.h"
#include "varnit/core/url_password.h"

namespace varnit {
namespace {

// The secret rule reads a URL without libcurl (it runs before the libraries are initialised): where
// libcurl parses a URL, the rule hides exactly the password libcurl reads, or the user standing
// alone; where libcurl parses one with no credentials, nothing. `parses` pins libcurl's verdict,
// so a row cannot pass by the parse failing.
TEST(CurlUrlSecrets, TheSecretRuleHidesThePartsLibcurlReads) {
  struct Case {
    const char* url;
    bool parses;
  } cases[] = {
      {"http://u:pw@h/", true},
      {"postgres://u:s5@db.example:5432/app", true},
      {"svn+ssh://me:pw@h?q#f", true},
      {"https://u:p@ss:w@host:8/x", false},
      {"ftp://u:a:b@[::1]:21/", true},
      {"http://u:p@ss/x@h/", true},
      {"http://user@host/a:b@c", true},
      {"https://TOKEN@host/repo", true},
      {"ftp://u:@h", true},
      {"http://host:8080/p?x=u:p@q", true},
      {"http://127.0.0.1:9/results?notify=bob@example.com", true},
      {"https://hooks.example.com/notify?channel=ops&user=bob@example.com", true},
      {"http://[::1]:8080/a@b", true},
      // No URL to libcurl: the text rule alone decides (see url_password_test.cc).
      {"http://u:pw/x@h/", false},
      {"http://u:p SEC@h/", false},
      {"http://h:99999/", false},
  };
  int parsed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::string user;
    std::string password;
    try {
      CurlUrl url(c.url);
      user = url.part(CURLUPART_USER);
      password = url.part(CURLUPART_PASSWORD);
    } catch (const InvalidValueError&) {
      EXPECT_FALSE(c.parses);
      continue;
    }
    EXPECT_TRUE(c.parses);
    ++parsed;
    std::string hidden;
    std::string_view text = c.url;
    for (TextSpan part = find_url_password(text); part.found();
         part = find_url_password(text, part.end)) {
      hidden += text.substr(part.begin, part.end - part.begin);
    }
    if (!password.empty()) {
      EXPECT_EQ(hidden, password);
    } else if (!user.empty()) {
      EXPECT_TRUE(hidden.starts_with(user)) << hidden;
      EXPECT_LE(hidden.size(), user.size() + 1) << hidden;  // the user and an empty password's ":"
    } else {
      EXPECT_EQ(hidden, "");
    }
  }
  EXPECT_GE(parsed, 12);
}

}  // namespace
}  // namespace varnit
