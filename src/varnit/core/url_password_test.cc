#include "varnit/core/url_password.h"

#include <gtest/gtest.h>

namespace varnit {
namespace {

TEST(MaskUrlPasswords, OnlyThePasswordOfEachUrlIsHidden) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"http://u:TKx@host/path", "http://u:***@host/path"},
      {"postgres://u:s5@db", "postgres://u:***@db"},
      {"http://u:s8@p:3128", "http://u:***@p:3128"},
      {"svn+ssh://me:pw@h?q#f", "svn+ssh://me:***@h?q#f"},
      // An "@" in the password: the user information ends at the host part's last "@".
      {"https://u:p@ss:w@host:8/x@y", "https://u:***@host:8/x@y"},
      {"ftp://u:a:b@[::1]:21/", "ftp://u:***@[::1]:21/"},
      // Every URL of the text, wherever it stands in it.
      {"--url=http://a:1@h1 ws://b:2@h2,http://c:3@h3",
       "--url=http://a:***@h1 ws://b:***@h2,http://c:***@h3"},
      // Nothing to hide.
      {"http://user@host/a:b@c", "http://user@host/a:b@c"},
      {"http://u:@host", "http://u:@host"},
      {"http://host:8080/p?x=u:p@q", "http://host:8080/p?x=u:p@q"},
      {"://u:p@host -://u:p@host", "://u:p@host -://u:p@host"},
      {"u:p@host", "u:p@host"},
      {"", ""},
  };
  for (const auto& [text, masked] : cases) EXPECT_EQ(mask_url_passwords(text), masked) << text;
}

TEST(FindUrlPassword, SpansFromTheGivenPosition) {
  constexpr std::string_view text = "x http://u:pw@h y https://v:qq@k";
  TextSpan first = find_url_password(text);
  ASSERT_TRUE(first.found());
  EXPECT_EQ(text.substr(first.begin, first.end - first.begin), "pw");
  TextSpan second = find_url_password(text, first.end);
  ASSERT_TRUE(second.found());
  EXPECT_EQ(text.substr(second.begin, second.end - second.begin), "qq");
  EXPECT_FALSE(find_url_password(text, second.end).found());
}

}  // namespace
}  // namespace varnit
