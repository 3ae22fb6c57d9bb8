#include "varnit/net/email.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include "varnit/core/error.h"
#include "varnit/core/unique_fd.h"
#include "varnit/process/fork.h"
#include "varnit/testing/process_test_util.h"
#include "varnit/testing/test_helpers.h"
#include "varnit/testing/test_servers.h"

namespace varnit {
namespace {

using testing::start_smtp_sink;

using EmailTest = testing::ProcessTest;

MailRelay relay_of(const testing::ScriptServer& sink) {
  return MailRelay{.url = "smtp://127.0.0.1:" + std::to_string(sink.port())};
}

// The header lines of a received message, up to the empty line.
std::string headers_of(const std::string& data) { return data.substr(0, data.find("\r\n\r\n")); }
std::string body_of(const std::string& data) { return data.substr(data.find("\r\n\r\n") + 4); }

TEST_F(EmailTest, DeliversTheMessageWithItsEnvelopeAndHeaders) {
  auto sink = start_smtp_sink();
  EmailMsg message("alice@example.org", "bob@example.org", "wispen Report",
                   "From: x\r\nline one\n.starts with a dot\n\nlast");
  message.send(relay_of(*sink));

  std::vector<Value> mails = sink->records("mail");
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0]["mail_from"].as_text(), "<alice@example.org>");
  EXPECT_EQ(mails[0]["rcpt_to"], Value::list({"<bob@example.org>"}));
  std::string data = mails[0]["data"].as_text();
  std::string headers = headers_of(data);
  EXPECT_NE(headers.find("\r\nFrom: alice@example.org\r\n"), std::string::npos) << headers;
  EXPECT_NE(headers.find("\r\nTo: bob@example.org\r\n"), std::string::npos) << headers;
  EXPECT_NE(headers.find("\r\nSubject: wispen Report\r\n"), std::string::npos) << headers;
  EXPECT_TRUE(headers.starts_with("Date: ")) << headers;
  EXPECT_NE(headers.find("Message-ID: <"), std::string::npos) << headers;
  EXPECT_NE(headers.find("Content-Type: text/plain; charset=utf-8"), std::string::npos);
  EXPECT_EQ(body_of(data), "From: x\r\nline one\r\n.starts with a dot\r\n\r\nlast\r\n");
}

TEST_F(EmailTest, ARelayThatRefusesTheRecipientIsAFailure) {
  auto sink = start_smtp_sink(/*reject=*/true);
  EmailMsg message("alice@example.org", "alice@example.org", "s", "b");
  try {
    message.send(relay_of(*sink));
    FAIL() << "no failure";
  } catch (const OsError& e) {
    EXPECT_NE(std::string(e.what()).find("alice@example.org"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(sink->records("mail").empty());
}

// A relay that greets one byte at a time without end moves bytes, so its stall limit never fires:
// the delivery ends at its total deadline, named as such.
TEST_F(EmailTest, ARelayThatTricklesWithoutEndIsGivenUpAtTheTotalDeadline) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listener.valid());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  ChildProcess trickler = fork_child([&] {
    int peer = ::accept(listener.get(), nullptr, nullptr);
    if (peer < 0 || ::write(peer, "220-", 4) != 4) return 1;
    while (::write(peer, "x", 1) == 1) ::usleep(50000);
    return 0;
  });
  MailRelay relay{.url = "smtp://127.0.0.1:" + std::to_string(ntohs(address.sin_port)),
                  .timeout = std::chrono::milliseconds(5000),
                  .deadline = std::chrono::milliseconds(500)};
  EmailMsg message("alice@example.org", "bob@example.org", "s", "b");
  try {
    message.send(relay);
    ADD_FAILURE() << "no failure";
  } catch (const TimeoutError& e) {
    EXPECT_NE(std::string(e.what()).find("not done within 500 ms in all"), std::string::npos)
        << e.what();
  }
  trickler.terminate();
  EXPECT_TRUE(trickler.wait(std::chrono::seconds(20)));
}

TEST_F(EmailTest, AnUnreachableRelayIsAFailureNamingItWithoutItsPassword) {
  testing::RefusingPort refusing;
  EmailMsg message("alice@example.org", "alice@example.org", "s", "b");
  EXPECT_THROW(message.send({.url = "smtp://127.0.0.1:" + std::to_string(refusing.port())}),
               ConnectionRefusedError);
  try {
    message.send({.url = "smtp://u:pw-in-url@127.0.0.1:" + std::to_string(refusing.port())});
    ADD_FAILURE() << "no failure";
  } catch (const ConnectionRefusedError& e) {
    EXPECT_EQ(std::string(e.what()).find("pw-in-url"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("u:***@127.0.0.1"), std::string::npos) << e.what();
  }
}

TEST_F(EmailTest, AddressesAndSubjectsThatCouldForgeHeadersAreRefused) {
  auto sink = start_smtp_sink();
  struct Case {
    std::string from, to, subject;
  };
  const Case cases[] = {
      {"alice@example.org\r\nBcc: eve@example.org", "alice@example.org", "s"},
      {"alice@example.org", "alice@example.org>,<eve@example.org", "s"},
      {"alice", "alice@example.org", "s"},
      {"a b@example.org", "alice@example.org", "s"},
      {"alice@example.org", "alice@example.org", "s\r\nBcc: eve@example.org"},
  };
  for (const Case& c : cases) {
    EmailMsg message(c.from, c.to, c.subject, "body");
    EXPECT_THROW(message.send(relay_of(*sink)), InvalidValueError) << c.from << c.to << c.subject;
  }
  EXPECT_TRUE(sink->records("mail").empty());
}

TEST(EmailMsg, TheMessageShowsNoSecretAndNoControlCharacter) {
  EmailMsg message("me@example.com", "you@example.com", "run with token=tok-s1",
                   "Device R1 failed: 401 you sent Authorization: Bearer tok-s2\x1b[2J\n"
                   "url: ftp://u:tok-s3@host/x\n\tindented");
  std::string text = message.wire_text();
  for (const char* secret : {"tok-s1", "tok-s2", "tok-s3"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
  EXPECT_NE(text.find("Subject: run with token=***\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Authorization: ***\r\nurl: ftp://u:***@host/x\r\n\tindented"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

TEST(MailRelay, ComesFromTheEnvironmentWithLocalhostAsDefault) {
  struct Case {
    const char* value;  // null: unset
    std::string url;    // "": refused
  };
  const Case cases[] = {
      {nullptr, "smtp://localhost:25"},
      {"", "smtp://localhost:25"},
      {"mail.example.org", "smtp://mail.example.org"},
      {"127.0.0.1:2525", "smtp://127.0.0.1:2525"},
      {"smtps://mail.example.org:465", "smtps://mail.example.org:465"},
      {"http://mail.example.org", ""},
      {"mail example", ""},
      {"host/path", ""},
      {"http://u:pw-in-url@mail.example.org", ""},
  };
  for (const Case& c : cases) {
    wispen_test::ScopedEnv relay(kMailRelayVariable,
                                 c.value ? std::optional<std::string>(c.value) : std::nullopt);
    if (c.url.empty()) {
      try {
        MailRelay::from_environment();
        ADD_FAILURE() << "accepted " << c.value;
      } catch (const InvalidValueError& e) {
        // The refusal is logged: it names the setting without a password.
        EXPECT_NE(std::string(e.what()).find(kMailRelayVariable), std::string::npos);
        EXPECT_EQ(std::string(e.what()).find("pw-in-url"), std::string::npos) << e.what();
      }
    } else {
      EXPECT_EQ(MailRelay::from_environment().url, c.url) << (c.value ? c.value : "unset");
    }
  }
}

}  // namespace
}  // namespace varnit
