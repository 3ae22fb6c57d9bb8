#include "varnit/net/http_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>

#include "varnit/core/error.h"
#include "varnit/process/signals.h"
#include "varnit/process/wait.h"
#include "varnit/testing/process_test_util.h"
#include "varnit/testing/test_servers.h"

namespace varnit {
namespace {

using namespace std::chrono_literals;
using testing::recorded_headers;
using testing::RefusingPort;
using testing::start_http_server;

using HttpClientTest = testing::ProcessTest;

TEST_F(HttpClientTest, PostsHeadersAndPartsInOrderAndReturnsTheReply) {
  auto server = start_http_server({"status:500:it broke"});
  HttpPostRequest request;
  request.url = server->url("/results");
  request.headers = {{"Authorization", "token 1"}, {"X-Empty", ""}};
  request.parts = {{"first", "one", std::nullopt},
                   {"blob", std::string("\0\x01\r\n--x", 7), "blob.bin"},
                   {"last", "three", std::nullopt}};
  HttpReply reply = http_post_multipart(request);

  EXPECT_EQ(reply.url, request.url);
  EXPECT_EQ(reply.status_code, 500);
  EXPECT_EQ(reply.reason, "Internal Server Error");
  EXPECT_EQ(reply.text(), "it broke");
  EXPECT_FALSE(reply.ok());

  std::vector<Value> requests = server->records("request");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"].as_text(), "/results");
  auto headers = recorded_headers(requests[0]);
  EXPECT_EQ(headers["authorization"], "token 1");
  ASSERT_TRUE(headers.contains("x-empty"));
  EXPECT_EQ(headers["x-empty"], "");
  EXPECT_EQ(headers.count("expect"), 0u);
  const List& parts = requests[0]["parts"].as_list();
  ASSERT_EQ(parts.size(), 3u);
  for (size_t i = 0; i < parts.size(); ++i) {
    EXPECT_EQ(parts[i]["name"].as_text(), request.parts[i].name);
    EXPECT_EQ(read_regular_file(parts[i]["data_file"].as_text()), request.parts[i].data);
  }
  EXPECT_TRUE(parts[0]["filename"].is_none());
  EXPECT_EQ(parts[1]["filename"].as_text(), "blob.bin");
}

// A part read from a file is sent whole, from the file's start whatever its position, by every
// request that carries it; the file's own position is left alone.
TEST_F(HttpClientTest, APartReadFromAFileSendsTheWholeFileEveryTime) {
  auto server = start_http_server({"status:200"});
  test_support::TempDir directory;
  std::string content = std::string(300000, 'z') + std::string("\0end", 4);  // many blocks
  UniqueFd file(::open((directory.path() / "content").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_EQ(::write(file.get(), content.data(), content.size()),
            static_cast<ssize_t>(content.size()));
  ASSERT_EQ(::lseek(file.get(), 1000, SEEK_SET), 1000);
  HttpPostRequest request{
      .url = server->url(),
      .parts = {{.name = "archive", .filename = "archive", .content_fd = file.get()},
                {.name = "after", .data = "tail"}}};
  http_post_multipart(request);
  http_post_multipart(request);

  std::vector<Value> requests = server->records("request");
  ASSERT_EQ(requests.size(), 2u);
  for (const Value& recorded : requests) {
    const List& parts = recorded["parts"].as_list();
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0]["filename"].as_text(), "archive");
    EXPECT_EQ(read_regular_file(parts[0]["data_file"].as_text()), content);
    EXPECT_EQ(read_regular_file(parts[1]["data_file"].as_text()), "tail");
  }
  EXPECT_EQ(::lseek(file.get(), 0, SEEK_CUR), 1000);
}

TEST_F(HttpClientTest, AFileThatCannotBeReadFailsNamingItsPart) {
  auto server = start_http_server({"status:200"});
  test_support::TempDir directory;
  // Written, but open for writing only: every read of it fails.
  UniqueFd write_only(
      ::open((directory.path() / "content").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_EQ(::write(write_only.get(), "some content", 12), 12);
  HttpPostRequest request{.url = server->url(),
                          .parts = {{.name = "archive", .content_fd = write_only.get()}}};
  try {
    http_post_multipart(request);
    FAIL() << "sent";
  } catch (const OsError& e) {
    std::string message = e.what();
    EXPECT_NE(message.find("form field 'archive'"), std::string::npos) << message;
    EXPECT_NE(message.find("Bad file descriptor"), std::string::npos) << message;
  }
}

TEST_F(HttpClientTest, OkRepliesAndTheirJson) {
  auto server = start_http_server({R"(json:{"log_viewer_link": "http://viewer/1"})", "json:[1"});
  HttpPostRequest request{.url = server->url()};
  HttpReply reply = http_post_multipart(request);
  EXPECT_TRUE(reply.ok());
  EXPECT_EQ(reply.reason, "OK");
  EXPECT_EQ(reply.json()["log_viewer_link"].as_text(), "http://viewer/1");
  EXPECT_THROW(http_post_multipart(request).json(), InvalidValueError);
}

TEST_F(HttpClientTest, RedirectsAreNotFollowedAndDoNotCountAsOk) {
  auto target = start_http_server({"status:200"});
  auto server = start_http_server({"redirect:" + target->url()});
  HttpPostRequest request{.url = server->url(), .headers = {{"Authorization", "secret"}}};
  HttpReply reply = http_post_multipart(request);
  EXPECT_EQ(reply.status_code, 302);
  EXPECT_FALSE(reply.ok());
  EXPECT_TRUE(target->records("request").empty());
}

TEST_F(HttpClientTest, LineBreaksInHeadersAndNamesAreRefusedBeforeSending) {
  auto server = start_http_server({"status:200"});
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<FormPart> parts;
  };
  const Case cases[] = {
      {{{"Authorization", "abc\r\nX-Injected: 1"}}, {}},
      {{{"Authorization", "abc\n"}}, {}},
      {{{"Bad\nName", "v"}}, {}},
      {{}, {{"field\r\nX: 1", "v", std::nullopt}}},
      {{}, {{"file", "v", "name\r\n.bin"}}},
  };
  for (const Case& c : cases) {
    HttpPostRequest request{.url = server->url(), .headers = c.headers, .parts = c.parts};
    EXPECT_THROW(http_post_multipart(request), InvalidValueError);
  }
  EXPECT_TRUE(server->records("request").empty());
}

TEST_F(HttpClientTest, AddressesWithoutAnHttpSchemeAreRefusedBeforeSending) {
  auto server = start_http_server({"status:200"});
  // Without a scheme libcurl would guess http and send the header in the clear.
  const std::string addresses[] = {"127.0.0.1:" + std::to_string(server->port()) + "/upload",
                                   "file:///etc/hostname", "not a url", "", "http://"};
  for (const std::string& address : addresses) {
    HttpPostRequest request{.url = address, .headers = {{"Authorization", "secret"}}};
    EXPECT_THROW(http_post_multipart(request), InvalidValueError) << address;
  }
  EXPECT_TRUE(server->records("request").empty());
  // The refusal, logged by the callers, names the address without its password, also when the
  // address is not well formed.
  const std::pair<std::string, std::string> refused[] = {
      {"ftp://u:pw-in-url@host/x", "'ftp://u:***@host/x'"},
      {"//u:pw-in-url@host/x", "'//u:***@host/x'"},
      {"http:/u:pw-in-url@host/x", "'http:/u:***@host/x'"},
  };
  for (const auto& [address, shown] : refused) {
    try {
      http_post_multipart(HttpPostRequest{.url = address});
      ADD_FAILURE() << address << " was not refused";
    } catch (const InvalidValueError& e) {
      EXPECT_NE(std::string(e.what()).find(shown), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find("pw-in-url"), std::string::npos) << e.what();
    }
  }
  HttpPostRequest upper_case{.url = "HTTP://127.0.0.1:" + std::to_string(server->port()) + "/"};
  EXPECT_EQ(http_post_multipart(upper_case).status_code, 200);
}

TEST_F(HttpClientTest, FailuresWithoutAReplyHaveTheirKinds) {
  RefusingPort refusing;
  HttpPostRequest refused{.url = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/"};
  EXPECT_THROW(http_post_multipart(refused), ConnectionRefusedError);
  HttpPostRequest malformed{.url = "http://[not an address/"};
  EXPECT_THROW(http_post_multipart(malformed), OsError);
  // The failure, which callers log, names the address without its password.
  HttpPostRequest with_password{
      .url = "http://u:pw-in-url@127.0.0.1:" + std::to_string(refusing.port()) + "/"};
  try {
    http_post_multipart(with_password);
    ADD_FAILURE() << "no failure";
  } catch (const ConnectionRefusedError& e) {
    EXPECT_EQ(std::string(e.what()).find("pw-in-url"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("u:***@127.0.0.1"), std::string::npos) << e.what();
  }
}

TEST_F(HttpClientTest, AReplyThatNeverComesTimesOut) {
  auto server = start_http_server({"hang"});
  HttpPostRequest request{.url = server->url(), .timeout = 200ms};
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(http_post_multipart(request), TimeoutError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(server->records("request").size(), 1u);
}

TEST_F(HttpClientTest, AnInterruptStopsTheWaitForAReply) {
  install_signal_recorder(SIGINT);
  auto server = start_http_server({"hang"});
  HttpPostRequest request{.url = server->url(), .timeout = 60s};
  pid_t helper = testing::signal_later(SIGINT, 300ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(http_post_multipart(request), KeyboardInterrupt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  testing::reap(helper);
}

// Once the user has interrupted the run twice (the interrupts handled elsewhere, none pending), a
// transfer waits for its peer only the grace, as every other wait, not its own stall limit.
TEST_F(HttpClientTest, AfterTheRunsSecondInterruptAReplyIsWaitedForOnlyTheGrace) {
  install_signal_recorder(SIGINT);
  set_wait_policy({.bound = 30s, .grace = 300ms});
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(::raise(SIGINT), 0);
    EXPECT_THROW(check_signals(), KeyboardInterrupt);
  }
  ASSERT_EQ(run_interrupts(), 2);
  auto server = start_http_server({"hang"});
  HttpPostRequest request{.url = server->url(), .timeout = 60s};
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(http_post_multipart(request), KeyboardInterrupt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  set_wait_policy({});
}

// A hostile or odd peer: the body is read up to its bound, the whole request up to its deadline,
// and each failure says which bound it met.
struct HostileReplyCase {
  const char* name;
  const char* reply;
  const char* failure;  // what the failure says; "" when a reply comes back
  long status = 200;
  std::optional<size_t> body_bytes = std::nullopt;  // unchecked when none: below the bound
};

class HostileReplyTest : public testing::ProcessTest,
                         public ::testing::WithParamInterface<HostileReplyCase> {};

TEST_P(HostileReplyTest, IsReadWithinItsBoundsAndAFailureNamesTheBound) {
  const HostileReplyCase& c = GetParam();
  auto server = start_http_server({c.reply});
  HttpPostRequest request{.url = server->url(), .timeout = 1s, .deadline = 1500ms};
  auto start = std::chrono::steady_clock::now();
  try {
    HttpReply reply = http_post_multipart(request);
    EXPECT_STREQ(c.failure, "") << "a reply came: " << reply.status_code;
    EXPECT_EQ(reply.status_code, c.status);
    EXPECT_EQ(reply.body.size(), c.body_bytes.value_or(reply.body.size()));
    EXPECT_LE(reply.body.size(), kMaxReplyBodyBytes);
  } catch (const OsError& e) {
    EXPECT_NE(std::string(c.failure), "") << e.what();
    EXPECT_NE(std::string(e.what()).find(c.failure), std::string::npos) << e.what();
  }
  // Nothing waits past the deadline by more than the client's check of it (about a second).
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_EQ(server->records("request").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    EveryPeer, HostileReplyTest,
    ::testing::Values(
        HostileReplyCase{"body_without_end", "endless:200",
                         "the reply's body is refused: it holds more than 1 MiB (1048576 bytes), "
                         "the most a reply may hold (status 200)"},
        HostileReplyCase{"chunked_body_without_end", "chunked:200",
                         "it holds more than 1 MiB (1048576 bytes)"},
        HostileReplyCase{"huge_error_body", "huge:500:5000000",
                         "it holds more than 1 MiB (1048576 bytes), the most a reply may hold "
                         "(status 500)"},
        HostileReplyCase{"dripping_body", "drip:200:0.1",
                         "not done within 1500 ms in all (the most one transfer may take)"},
        HostileReplyCase{"reply_that_never_comes", "hang", "no answer within 1000 ms"},
        HostileReplyCase{"length_longer_than_the_body", "lying:200:100:10", "transfer closed"},
        // The client's own bound on the header lines.
        HostileReplyCase{"header_lines_without_end", "headers:200", "Too large response headers"},
        HostileReplyCase{"length_shorter_than_the_body", "lying:200:5:100", "", 200, 5},
        // Not asked to unpack: the body is what came, the packed bytes.
        HostileReplyCase{"gzip_body", "gzip:200:50000000", "", 200},
        HostileReplyCase{"error_body_within_the_bound", "huge:503:200000", "", 503, 200000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HttpReplyTest, AMessageShowsABoundedHeadOfTheBody) {
  HttpReply small;
  small.body = "it broke";
  EXPECT_EQ(small.shown_text(), "it broke");
  HttpReply large;
  large.body = std::string(kShownReplyBytes - 1, 'e') + "\u00e9tc";
  // The head stops before the character that would be cut.
  EXPECT_EQ(large.shown_text(), std::string(kShownReplyBytes - 1, 'e') + "… (4 more bytes)");
}

}  // namespace
}  // namespace varnit
