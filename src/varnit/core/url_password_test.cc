#include "varnit/core/url_password.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnit {
namespace {

using ::testing::ElementsAreArray;

// Every part of `text` the finder hides, in order.
std::vector<std::string> hidden_parts(std::string_view text) {
  std::vector<std::string> parts;
  for (TextSpan part = find_url_password(text); part.found();
       part = find_url_password(text, part.end)) {
    parts.emplace_back(text.substr(part.begin, part.end - part.begin));
  }
  return parts;
}

TEST(FindUrlPassword, HidesThePasswordOrATokenStandingAsTheUser) {
  const std::pair<std::string_view, std::vector<std::string>> cases[] = {
      {"http://u:TKx@host/path", {"TKx"}},
      {"postgres://u:s5@db", {"s5"}},
      {"http://u:s8@p:3128", {"s8"}},
      {"svn+ssh://me:pw@h?q#f", {"pw"}},
      // An "@" in the password: the user information ends at the word's last "@".
      {"https://u:p@ss:w@host:8/x", {"p@ss:w"}},
      {"ftp://u:a:b@[::1]:21/", {"a:b"}},
      // Not well formed, and still carrying a password: no scheme, one slash short, a "/" in the
      // password.
      {"The request address '//u:PWx7@h/r' is not", {"PWx7"}},
      {"http:/u:pw@h/", {"pw"}},
      {"http://u:pw/x@h/", {"pw/x"}},
      {"http://u:p@ss/x@h/", {"p@ss/x"}},
      // A token as the user, with no password or an empty one.
      {"https://TOKEN@host/repo", {"TOKEN"}},
      {"ftp://u:@h", {"u:"}},
      // Every URL of the text, wherever it stands in it.
      {"--url=http://a:1@h1 ws://b:2@h2 'http://c:3@h3'", {"1", "2", "3"}},
      // An "@" further on in the word may end the user information: hidden rather than not.
      {"http://user@host/a:b@c", {"user@host/a:b"}},
      {"http://host:8080/p?x=u:p@q", {"8080/p?x=u:p"}},
      // Nothing to hide.
      {"http://host:8080/p?x=1 mail bob@example.com", {}},
      {"u:p@host", {}},
      {"/usr/bin:/opt/a@1/bin", {}},
      {"http://", {}},
      {"//@h", {}},
      {"", {}},
  };
  for (const auto& [text, parts] : cases) {
    EXPECT_THAT(hidden_parts(text), ElementsAreArray(parts)) << text;
  }
}

}  // namespace
}  // namespace varnit
