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
      // An "@" in the password: the user information ends at the authority's last "@".
      {"https://u:p@ss:w@host:8/x", {"p@ss:w"}},
      {"ftp://u:a:b@[::1]:21/", {"a:b"}},
      // A URL that parses is read by its parts: an "@" in its path or query is none of its
      // credentials.
      {"http://u:p@ss/x@h/", {"p"}},
      {"http://user@host/a:b@c", {"user"}},
      {"http://host:8080/p?x=u:p@q", {}},
      {"http://127.0.0.1:9/results?notify=bob@example.com", {}},
      // Not well formed, and still carrying a password: no scheme, one slash short, a "/" in the
      // password, backslashes, no slashes, a blank or a quote in the password.
      {"The request address '//u:PWx7@h/r' is not", {"PWx7"}},
      {"http:/u:pw@h/", {"pw"}},
      {"http://u:pw/x@h/", {"pw/x"}},
      {"http://u:pw/x@h/?q=a@b", {"pw/x@h/?q=a"}},
      {"u:p@host", {"p"}},
      {"u:s/x@127.0.0.1:9/r", {"s/x"}},
      {"http:u:pw@h/", {"u:pw"}},
      {"http:\\\\u:pw@h/", {"\\\\u:pw"}},
      {"http://u:p SEC@h/", {"p SEC"}},
      {"'http://u:p'SEC@h/'", {"p'SEC"}},
      // A token as the user, with no password or an empty one.
      {"https://TOKEN@host/repo", {"TOKEN"}},
      {"ftp://u:@h", {"u:"}},
      // Every URL of the text, wherever it stands in it.
      {"--url=http://a:1@h1 ws://b:2@h2 'http://c:3@h3'", {"1", "2", "3"}},
      {"--urls=http://a:1@h1,http://b:2@h2", {"1", "2"}},
      // Nothing to hide.
      {"http://host:8080/p?x=1 mail bob@example.com", {}},
      {"http://host:8080 bob@example.com", {}},
      {"mailto:bob@example.com", {}},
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
