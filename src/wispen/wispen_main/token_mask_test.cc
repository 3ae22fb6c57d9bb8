#include "wispen/wispen_main/token_mask.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace wispen::wispen_main {
namespace {

using ::testing::ElementsAreArray;

TEST(MaskTokenValuesTest, TokenValuesBecomeStars) {
  const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
      {{"wispen", "-result_postback_token", "a", "b", "-x", "c"},
       {"wispen", "-result_postback_token", "***", "***", "-x", "c"}},
      {{"w", "--liveview-callback-token=s3cret", "plain"},
       {"w", "--liveview-callback-token=***", "plain"}},
      {{"w", "-liveview_callback_token", "t", "--result-postback-token", "u"},
       {"w", "-liveview_callback_token", "***", "--result-postback-token", "***"}},
      {{"w", "-result_postback_token="}, {"w", "-result_postback_token=***"}},
      {{"w", "-liveview_callback_url", "u"}, {"w", "-liveview_callback_url", "u"}},
      // Misspelt token options are unknown words the parsers pass over, values and all: any
      // option whose name holds "token", dashes and underscores left out and case ignored.
      {{"w", "--result_postback_token", "T", "-result-postback-token", "U"},
       {"w", "--result_postback_token", "***", "-result-postback-token", "***"}},
      {{"w", "--RESULT-POSTBACK-TOKEN=T", "-Liveview_Callback_Token", "U", "V", "-no_mail"},
       {"w", "--RESULT-POSTBACK-TOKEN=***", "-Liveview_Callback_Token", "***", "***", "-no_mail"}},
      {{"w", "--api-TO-ken", "k", "--tok-en=t"}, {"w", "--api-TO-ken", "***", "--tok-en=***"}},
      // The value right after a token option, whatever it begins with, is what the parser takes.
      {{"w", "-result_postback_token", "-TKx", "-no_mail"},
       {"w", "-result_postback_token", "***", "-no_mail"}},
      {{"w", "--liveview-callback-token", "--TK", "more", "-x"},
       {"w", "--liveview-callback-token", "***", "***", "-x"}},
      {{"w", "-result_postback_tok", "-TK"}, {"w", "-result_postback_tok", "***"}},
      // A value joined to the name without "=": all after the word "token" goes, but a "=" or
      // ":" right after it; without "=", the elements after it go too.
      {{"w", "-result_postback_tokenTKx", "Bearer", "-no_mail"},
       {"w", "-result_postback_token***", "***", "-no_mail"}},
      {{"w", "--api-token:TKx", "--Liveview-Callback-Token:TK=="},
       {"w", "--api-token:***", "--Liveview-Callback-Token:***"}},
      {{"w", "-result_postback_tokenTK==", "-result_postback_tokenx=v", "plain"},
       {"w", "-result_postback_token***", "-result_postback_token***", "plain"}},
      // The password of every URL, wherever it stands; a token value is hidden whole.
      {{"w", "--result-postback-url", "http://u:TKx@host/r", "-result_postback_url=https://a:b@h"},
       {"w", "--result-postback-url", "http://u:***@host/r",
        "-result_postback_url=https://a:***@h"}},
      {{"w", "--clean-image-json", "{\"R1\": \"ftp://me:pw@srv/i.bin\"}", "x"},
       {"w", "--clean-image-json", "{\"R1\": \"ftp://me:***@srv/i.bin\"}", "x"}},
      // URLs not well formed keep their password, and a token may stand as the user.
      {{"w", "--result-postback-url", "//u:PWx7@h/r", "http:/u:pw@h/", "http://u:pw/x@h/",
        "https://TOKEN@host", "--url=ftp://u:@h"},
       {"w", "--result-postback-url", "//u:***@h/r", "http:/u:***@h/", "http://u:***@h/",
        "https://***@host", "--url=ftp://***@h"}},
      // Secret fields inside a value.
      {{"w", "--db=Server=db;Password=pw;", "--url=http://h/?token=T&x=1"},
       {"w", "--db=Server=db;Password=***;", "--url=http://h/?token=***&x=1"}},
      {{"w", "--token-url=http://u:p@h"}, {"w", "--token***"}},
      // Shortened token options, in any spelling, reaching to "postback" or "callback".
      {{"w", "-result_postback_tok", "T", "U", "-no_mail"},
       {"w", "-result_postback_tok", "***", "***", "-no_mail"}},
      {{"w", "--result-postback-tok=T", "--liveview-callback", "V"},
       {"w", "--result-postback-tok=***", "--liveview-callback", "***"}},
      {{"w", "-result_postback", "T", "--Result_PostBack", "U"},
       {"w", "-result_postback", "***", "--Result_PostBack", "***"}},
      // A blank in the value of the "=" form, which the parsers take whole.
      {{"w", "--result-postback-token=Bearer s3cr3tTK", "--liveview-callback-token=a b",
        "-result_postback_tok=Bearer TK", "plain"},
       {"w", "--result-postback-token=***", "--liveview-callback-token=***",
        "-result_postback_tok=***", "plain"}},
      // Shortened and joined to its value, which no parser takes: all past "postback" or
      // "callback" goes, and the elements after it; the URL options those words begin stay.
      {{"w", "--result-postback-tokTKx", "Bearer", "-no_mail", "-liveview_callbackTK=x", "y"},
       {"w", "--result-postback***", "***", "-no_mail", "-liveview_callback***", "y"}},
      {{"w", "--result-postback-url", "http://h/r", "-result_postback_u", "http://h",
        "--liveview-callback-url=http://h/c", "-liveview_callback_urlx"},
       {"w", "--result-postback-url", "http://h/r", "-result_postback_u", "http://h",
        "--liveview-callback-url=http://h/c", "-liveview_callback_urlx"}},
      // Other options whose names mark a secret: the next element unless it is an option, and
      // one more after an authorization scheme word; their "=" form is a secret field.
      {{"w", "-db_password", "pw2", "--api-key", "k4", "-db_secret", "s6", "--ask-pass", "-v"},
       {"w", "-db_password", "***", "--api-key", "***", "-db_secret", "***", "--ask-pass", "-v"}},
      {{"w", "--api-key", "Bearer", "k5", "plain", "-api_key=k6", "--api-key-file", "/etc/k"},
       {"w", "--api-key", "***", "***", "plain", "-api_key=***", "--api-key-file", "/etc/k"}},
      // A "=" that gives nothing or only a scheme word: the shell split the value off.
      {{"w", "--result-postback-token=", "TK1", "--result-postback-token=Bearer", "TK2", "plain"},
       {"w", "--result-postback-token=***", "***", "--result-postback-token=***", "***", "plain"}},
      {{"w", "--api-key=", "k7", "--db-password=Basic", "k8", "plain"},
       {"w", "--api-key=", "***", "--db-password=***", "***", "plain"}},
      // A misspelt token option shows as typed; only its value is hidden.
      {{"w", "--result-postback-tokens=TK3", "--liveview-callback-tokens", "TK4", "-x"},
       {"w", "--result-postback-tokens=***", "--liveview-callback-tokens", "***", "-x"}},
      // A URL that parses keeps the "@" of its query.
      {{"w", "--result-postback-url", "http://127.0.0.1:9/results?notify=bob@example.com"},
       {"w", "--result-postback-url", "http://127.0.0.1:9/results?notify=bob@example.com"}},
      // Too short to be a token option, a value that only looks like one, "token" in a value or
      // in the program path: shown.
      {{"w", "-result_postbac", "T", "--result-post=T", "-liveview_callbac", "T"},
       {"w", "-result_postbac", "T", "--result-post=T", "-liveview_callbac", "T"}},
      {{"/opt/token/w", "--clean-file", "token.yaml", "--runinfo-dir=/tmp/token", "-tok", "x"},
       {"/opt/token/w", "--clean-file", "token.yaml", "--runinfo-dir=/tmp/token", "-tok", "x"}},
      {{"w", "--result-postback-url", "http://host:80/p", "--url=http://h", "ftp://u:p/x"},
       {"w", "--result-postback-url", "http://host:80/p", "--url=http://h", "ftp://u:p/x"}},
  };
  for (const auto& [argv, masked] : cases) {
    EXPECT_THAT(mask_token_values(argv), ElementsAreArray(masked));
  }
}

// What the parsers leave of a command line is masked as it stands in the whole line: a word is a
// secret by the option before it, which the parsers took.
TEST(MaskTokenValuesTest, LeftOverArgumentsKeepTheMaskOfTheirPlace) {
  const std::vector<std::string> argv = {
      "varnit",       "clean",     "-result_postback_token=Bearer",
      "TK1",          "--no-mail", "plain",
      "-db_password", "pw2",       "TK1"};
  EXPECT_THAT(mask_arguments_within(argv, {"TK1", "plain", "-db_password", "pw2", "TK1"}),
              ElementsAreArray({"***", "plain", "-db_password", "***", "TK1"}));
  EXPECT_THAT(mask_arguments_within(argv, {"--result-postback-token=TK2"}),
              ElementsAreArray({"--result-postback-token=***"}));
}

// The process's own command line, laid out as the kernel lays it out: one block of texts, each
// ended by a NUL. The overwrite changes exactly the characters the mask replaces.
TEST(MaskTokenValuesTest, TheProcessCommandLineIsOverwrittenInPlace) {
  const std::vector<std::string> words = {"-result_postback_token",
                                          "/bin/wispen",
                                          "--result-postback-token=Bearer s3",
                                          "--result-postback-tokTK",
                                          "--result-postback-token",
                                          "Bearer",
                                          "a b",
                                          "--liveview-callback-token=s3",
                                          "-result_postback_tok",
                                          "T",
                                          "--Result_Postback_Token",
                                          "U",
                                          "-result_postback_token",
                                          "-TK",
                                          "--api-token:TK",
                                          "--result-postback-url=http://u:TK@h/",
                                          "https://TK@h/",
                                          "-no_mail"};
  std::string block;
  std::vector<size_t> offsets;
  for (const auto& word : words) {
    offsets.push_back(block.size());
    block += word + '\0';
  }
  std::vector<char*> argv;
  for (size_t offset : offsets) argv.push_back(block.data() + offset);

  overwrite_token_values(static_cast<int>(argv.size()), argv.data());

  std::string expected;
  for (const auto& word :
       {"-result_postback_token", "/bin/wispen", "--result-postback-token=xxxxxxxxx",
        "--result-postbackxxxxxx", "--result-postback-token", "xxxxxx", "xxx",
        "--liveview-callback-token=xx", "-result_postback_tok", "x", "--Result_Postback_Token", "x",
        "-result_postback_token", "xxx", "--api-token:xx", "--result-postback-url=http://u:xx@h/",
        "https://xx@h/", "-no_mail"}) {
    expected += std::string(word) + '\0';
  }
  EXPECT_EQ(block, expected) << "argv[0] is never treated as a token option";
}

}  // namespace
}  // namespace wispen::wispen_main
