/*
 * Drives upload_results_to_jolter_if_required against local scripted HTTP servers and checks what
 * the server recorded, what the module logger received and which archive files exist afterwards.
 * The fixture prepares a run directory with one log file and a state with a token and both
 * identifiers; tests adjust that state, and upload_to fills in the server's address just before
 * the call. Short pauses and time-outs replace the defaults, so failing attempts end quickly.
 */
#include "wispen/wispen_main/result_upload.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <chrono>
#include <ctime>

#include "varnit/core/error.h"
#include "varnit/host/file_content.h"
#include "varnit/testing/process_test_util.h"
#include "varnit/testing/test_servers.h"
#include "wispen/wispen_main/report_test_support.h"
#include "wispen/wispen_main/zip_test_support.h"

namespace wispen::wispen_main {
namespace {

using namespace std::chrono_literals;
using varnit::Value;
using varnit::testing::recorded_headers;
using varnit::testing::start_http_server;

// As many attempts as by default, but 20 ms apart instead of 1 s; deadline and reply bound keep
// their defaults. The pause also follows the last failed attempt, so three failures wait 60 ms in
// all.
constexpr JolterUploadSettings kFast{.attempts = 3, .pause = 20ms, .timeout = 2s};

// The text fields of a recorded request by name, and the names of all its parts in order.
struct RecordedForm {
  // Kept beside `fields` because the map sorts its keys and would hide the order in which the
  // parts were sent.
  std::vector<std::string> names;
  std::map<std::string, std::string> fields;
  std::optional<Value> archive;
};

// The server keeps the content of each part in a file named by `data_file`. Text fields are read
// at once; the archive part is kept as its record, so that a test can check its file name as well
// as its bytes.
RecordedForm form_of(const Value& request) {
  RecordedForm form;
  for (const Value& part : request["parts"].as_list()) {
    std::string name = part["name"].as_text();
    form.names.push_back(name);
    if (name == "archive") {
      form.archive = part;
    } else {
      form.fields[name] = varnit::read_regular_file(part["data_file"].as_text());
    }
  }
  return form;
}

// The log capture is a member, so it starts with the fixture and is taken off the logger when the
// test ends; no test sees the lines of another.
class ResultUploadTest : public varnit::testing::ProcessTest {
 protected:
  void SetUp() override {
    dirs_.write("Wispen.log", "log line\n");
    dirs_.state.result_postback_token = "token-1";
    dirs_.state.result_id = "R42";
    dirs_.state.related_id = "7";
  }
  // The address is set on each call, so one test can upload to several servers in turn. The state
  // goes in by reference: an archive_name stored by one call is still there for the next, which
  // then makes no new archive.
  void upload_to(const varnit::testing::ScriptServer& server,
                 const JolterUploadSettings& settings = kFast) {
    dirs_.state.result_postback_url = server.url();
    upload_results_to_jolter_if_required(dirs_.state, settings);
  }

  testing::RunDirectories dirs_;
  testing::ModuleLogCapture log_;
};

TEST(JolterUploadSettings, DefaultsAreTheServiceConstants) {
  JolterUploadSettings settings;
  // The constants and the defaults are both compared with plain numbers; comparing them with each
  // other would let a changed constant pass unnoticed.
  EXPECT_EQ(JOLTER_UPLOAD_MAX_CONSECUTIVE_RETRIES, 3);
  EXPECT_EQ(JOLTER_UPLOAD_POST_FAILED_WAIT_SEC, 1);
  EXPECT_EQ(JOLTER_UPLOAD_TIMEOUT_SEC, 10);
  EXPECT_EQ(settings.attempts, 3);
  EXPECT_EQ(settings.pause, 1s);
  EXPECT_EQ(settings.timeout, 10s);
}

TEST_F(ResultUploadTest, SendsTheFieldsTheArchiveAndTheTokenWithoutQuotes) {
  // The inner quotes go as well as the outer ones: "Bearer "abc"" is sent as Bearer abc.
  dirs_.state.result_postback_token = "\"Bearer \"abc\"\"";
  auto server = start_http_server({"json:{}"});
  // The stamp is in whole seconds, so readings on both sides bound it even when the second changes
  // during the upload.
  time_t before = std::time(nullptr);
  upload_to(*server);
  time_t after = std::time(nullptr);

  std::vector<Value> requests = server->records("request");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(recorded_headers(requests[0])["authorization"], "Bearer abc");
  RecordedForm form = form_of(requests[0]);
  EXPECT_EQ(form.names,
            (std::vector<std::string>{"result_id", "related_id", "time_stamp", "archive"}));
  EXPECT_EQ(form.fields["result_id"], "R42");
  EXPECT_EQ(form.fields["related_id"], "7");
  time_t stamp = std::stoll(form.fields["time_stamp"]);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  ASSERT_TRUE(form.archive);
  EXPECT_EQ((*form.archive)["filename"].as_text(), "archive");
  auto entries = testing::by_name(
      testing::read_zip_bytes(varnit::read_regular_file((*form.archive)["data_file"].as_text())));
  EXPECT_EQ(entries["Wispen.log"].data, "log line\n");
  EXPECT_EQ(entries["Wispen.log"].compression, ZIP_CM_STORE);

  // The archive step ran first and its path was kept.
  ASSERT_TRUE(dirs_.state.archive_name);
  // The list holds exactly one file, so building the upload content left no second file in the
  // archive directory.
  EXPECT_EQ(dirs_.archive_files(), std::vector<std::filesystem::path>{*dirs_.state.archive_name});
  EXPECT_EQ(log_.at(varnit::kInfo),
            std::vector<std::string>{"Jolter upload succeeded for result R42."});
}

// An empty token is a token: the upload goes on, with an empty authorization value.
TEST_F(ResultUploadTest, AnEmptyTokenStillUploadsWithAnEmptyAuthorization) {
  // Two ways to an empty header: a token empty from the start, and one that is empty once its
  // quotes are removed. The state is shared, so the second round reuses the archive of the first.
  for (std::string token : {"", "\"\""}) {
    SCOPED_TRACE(token);
    dirs_.state.result_postback_token = token;
    auto server = start_http_server({"status:200"});
    upload_to(*server);
    std::vector<Value> requests = server->records("request");
    ASSERT_EQ(requests.size(), 1u);
    std::map<std::string, std::string> headers = recorded_headers(requests[0]);
    ASSERT_TRUE(headers.contains("authorization"));
    EXPECT_EQ(headers["authorization"], "");
    EXPECT_EQ(form_of(requests[0]).names,
              (std::vector<std::string>{"result_id", "related_id", "time_stamp", "archive"}));
  }
}

TEST_F(ResultUploadTest, DebugLinesComeBeforeEachAttemptAndHideTheToken) {
  dirs_.state.result_postback_token = "very-secret";
  auto server = start_http_server({"status:500", "status:200"});
  upload_to(*server);
  std::vector<std::string> debug = log_.at(varnit::kDebug);
  // Two attempts log three debug lines each, so the attempts start at index 0 and 3.
  ASSERT_EQ(debug.size(), 6u);
  for (size_t i = 0; i < debug.size(); i += 3) {
    EXPECT_EQ(debug[i], "Attempting upload for Jolter result R42 ...");
    EXPECT_TRUE(
        debug[i + 1].starts_with("data = {'result_id': 'R42', 'related_id': '7', 'time_stamp': '"))
        << debug[i + 1];
    EXPECT_EQ(debug[i + 2], "auth_header = {'Authorization': '***'}");
  }
  // The capture takes messages of every level, so the token must be missing from the warning about
  // the 500 reply as well.
  for (const std::string& message : log_.messages()) {
    EXPECT_EQ(message.find("very-secret"), std::string::npos) << message;
  }
}

TEST_F(ResultUploadTest, ThreeFailedRepliesEndInTheFinalError) {
  // The one scripted reply answers all three attempts.
  auto server = start_http_server({"status:500:server broke"});
  try {
    upload_to(*server);
    // FAIL records the failure and returns from the test; it throws no varnit::Error that the
    // catch below could take for the expected one.
    FAIL() << "no failure";
  } catch (const varnit::Error& e) {
    EXPECT_STREQ(e.what(), "Jolter results upload failed.");
  }
  EXPECT_EQ(server->records("request").size(), 3u);
  EXPECT_EQ(
      log_.at(varnit::kWarning),
      (std::vector<std::string>{"Jolter upload attempt 1 : non-OK response 500 : server broke",
                                "Jolter upload attempt 2 : non-OK response 500 : server broke",
                                "Jolter upload attempt 3 : non-OK response 500 : server broke"}));
}

TEST_F(ResultUploadTest, AFailedAttemptIsFollowedByAnother) {
  auto server = start_http_server({"status:500:busy", "status:200"});
  upload_to(*server);
  std::vector<Value> requests = server->records("request");
  ASSERT_EQ(requests.size(), 2u);
  // The second request carries the form again: the request is built once and only its time stamp
  // is renewed for each attempt.
  EXPECT_TRUE(form_of(requests[1]).fields.contains("time_stamp"));
  EXPECT_EQ(log_.at(varnit::kWarning),
            std::vector<std::string>{"Jolter upload attempt 1 : non-OK response 500 : busy"});
  EXPECT_EQ(log_.at(varnit::kInfo),
            std::vector<std::string>{"Jolter upload succeeded for result R42."});
}

TEST_F(ResultUploadTest, TheSuccessLineShowsAUsableLogViewerLinkOnly) {
  struct Case {
    std::string reply;
    std::string line;
  };
  // The empty and the null link have no value, the array is no JSON object and the last body is no
  // JSON at all. Each drops the link from the line, yet the upload still counts as a success,
  // because the status alone decides that.
  const Case cases[] = {
      {R"(json:{"log_viewer_link": "http://viewer/run/1"})",
       "Jolter upload succeeded for result R42.  Log viewer link : http://viewer/run/1"},
      {R"(json:{"log_viewer_link": ""})", "Jolter upload succeeded for result R42."},
      {R"(json:{"log_viewer_link": null})", "Jolter upload succeeded for result R42."},
      {R"(json:["http://viewer/run/1"])", "Jolter upload succeeded for result R42."},
      {"status:200:not json", "Jolter upload succeeded for result R42."},
  };
  for (const Case& c : cases) {
    // A capture for each case, because log_ lives for the whole test and would also hold the lines
    // of the earlier cases.
    testing::ModuleLogCapture log;
    auto server = start_http_server({c.reply});
    upload_to(*server);
    EXPECT_EQ(log.at(varnit::kInfo), std::vector<std::string>{c.line}) << c.reply;
  }
}

TEST_F(ResultUploadTest, WithoutIdentifiersOnlyTheTimeStampAndTheArchiveAreSent) {
  dirs_.state.result_id.reset();
  dirs_.state.related_id.reset();
  auto server = start_http_server({"status:200"});
  upload_to(*server);
  std::vector<Value> requests = server->records("request");
  ASSERT_EQ(requests.size(), 1u);
  // A missing identifier leaves its part out of the form; the text "None" appears only in the log
  // line.
  EXPECT_EQ(form_of(requests[0]).names, (std::vector<std::string>{"time_stamp", "archive"}));
  EXPECT_EQ(log_.at(varnit::kInfo),
            std::vector<std::string>{"Jolter upload succeeded for result None."});
}

TEST_F(ResultUploadTest, WithoutARunInformationDirectoryTheFormHasNoFilePart) {
  // With no_logdir there is nothing to pack: no archive path is stored and the form goes out
  // without the file part, which is no failure.
  dirs_.state.no_logdir = true;
  auto server = start_http_server({"status:200"});
  upload_to(*server);
  std::vector<Value> requests = server->records("request");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(form_of(requests[0]).names,
            (std::vector<std::string>{"result_id", "related_id", "time_stamp"}));
  EXPECT_EQ(dirs_.state.archive_name, std::nullopt);
}

TEST_F(ResultUploadTest, WithoutATokenOnlyTheArchiveIsMade) {
  dirs_.state.result_postback_token.reset();
  auto server = start_http_server({"status:200"});
  upload_to(*server);
  EXPECT_TRUE(server->records("request").empty());
  // The archive step comes before the token is looked at, so its file exists although nothing was
  // sent.
  ASSERT_TRUE(dirs_.state.archive_name);
  EXPECT_EQ(dirs_.archive_files(), std::vector<std::filesystem::path>{*dirs_.state.archive_name});
  EXPECT_TRUE(log_.messages().empty());
}

// The upload content is built only for an upload: without a token a file that cannot be read
// fails nothing; with one it fails the upload before any request.
TEST_F(ResultUploadTest, AnUnreadableFileFailsOnlyARunThatUploads) {
  // A link whose target does not exist: making the run's archive gets past it, building the upload
  // content does not.
  std::filesystem::create_symlink("gone", dirs_.runinfo() / "dangling");
  auto server = start_http_server({"status:200"});
  dirs_.state.result_postback_token.reset();
  // This call also stores archive_name, so the next one skips the archive step and its OsError can
  // only come from building the upload content.
  EXPECT_NO_THROW(upload_to(*server));
  EXPECT_TRUE(dirs_.state.archive_name);

  dirs_.state.result_postback_token = "token-1";
  EXPECT_THROW(upload_to(*server), varnit::OsError);
  EXPECT_TRUE(server->records("request").empty());
}

TEST_F(ResultUploadTest, AnArchiveMadeEarlierIsKept) {
  // A name that is set is enough to skip the archive step; the upload succeeds without the step
  // making a file in the archive directory.
  dirs_.state.archive_name = "/earlier/archive.zip";
  auto server = start_http_server({"status:200"});
  upload_to(*server);
  EXPECT_EQ(dirs_.state.archive_name, "/earlier/archive.zip");
  EXPECT_TRUE(dirs_.archive_files().empty());
  EXPECT_EQ(server->records("request").size(), 1u);
}

TEST_F(ResultUploadTest, RefusedConnectionsAreRetriedThenFail) {
  varnit::testing::RefusingPort refusing;
  dirs_.state.result_postback_url = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/";
  EXPECT_THROW(upload_results_to_jolter_if_required(dirs_.state, kFast), varnit::Error);
  std::vector<std::string> warnings = log_.at(varnit::kWarning);
  ASSERT_EQ(warnings.size(), 3u);
  for (int n = 1; n <= 3; ++n) {
    const std::string& warning = warnings[n - 1];
    // The form "#1 failed" marks an attempt that threw; one that got a reply with a bad status is
    // logged as "attempt 1 : non-OK response" instead.
    EXPECT_TRUE(warning.starts_with("Jolter upload attempt #" + std::to_string(n) + " failed : "))
        << warning;
    // Matches both "Connect" and "connect", so the check does not depend on how the network layer
    // begins its message.
    EXPECT_NE(warning.find("onnect"), std::string::npos) << warning;
    EXPECT_TRUE(warning.ends_with(".")) << warning;
  }
}

TEST_F(ResultUploadTest, AReplyThatNeverComesCountsAsAFailedAttempt) {
  auto server = start_http_server({"hang"});
  // The server accepts the request and stays silent, so the 200 ms time-out ends the attempt; a
  // single attempt keeps the test short.
  JolterUploadSettings one_quick_attempt{.attempts = 1, .pause = 10ms, .timeout = 200ms};
  EXPECT_THROW(upload_to(*server, one_quick_attempt), varnit::Error);
  std::vector<std::string> warnings = log_.at(varnit::kWarning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("Jolter upload attempt #1 failed : ")) << warnings[0];
}

TEST_F(ResultUploadTest, ATokenWithALineBreakIsRefusedBeforeAnyRequest) {
  // Sent as it is, the line break would end the Authorization header and start a second one. The
  // token is checked after the archive step and the upload content but before the first attempt,
  // so the error is not caught and retried as a failed attempt.
  dirs_.state.result_postback_token = "abc\r\nX-Injected: yes";
  auto server = start_http_server({"status:200"});
  try {
    upload_to(*server);
    FAIL() << "no failure";
  } catch (const varnit::InvalidValueError& e) {
    EXPECT_NE(std::string(e.what()).find("-result_postback_token"), std::string::npos);
  }
  EXPECT_TRUE(server->records("request").empty());
}

// A hostile result service: every attempt ends within its bounds and says which it met, the upload
// fails as a whole, and the archive made for it stays.
class HostileResultServiceTest
    : public ResultUploadTest,
      public ::testing::WithParamInterface<varnit::testing::HostilePeer> {};

TEST_P(HostileResultServiceTest, EachAttemptFailsNamingItsBoundAndTheArchiveIsKept) {
  auto server = start_http_server({GetParam().reply});
  // Each bound meets another kind of peer: the time-out one that falls silent, the deadline one
  // that keeps sending too slowly, the byte limit one that sends too much. The deadline is three
  // times the time-out, so a silent peer meets the time-out first.
  JolterUploadSettings settings{.attempts = 2,
                                .pause = 10ms,
                                .timeout = 500ms,
                                .deadline = 1500ms,
                                .max_reply_bytes = varnit::testing::kHostileTestReplyBytes};
  try {
    upload_to(*server, settings);
    FAIL() << "no failure";
  } catch (const varnit::Error& e) {
    EXPECT_STREQ(e.what(), "Jolter results upload failed.");
  }
  // The test server answers one request at a time: one it never answers keeps out the next.
  EXPECT_GE(server->records("request").size(), 1u);
  std::vector<std::string> warnings = log_.at(varnit::kWarning);
  ASSERT_EQ(warnings.size(), 2u);
  for (const std::string& warning : warnings) {
    // Each parameter brings the text its bound puts into the warning, so an attempt that failed
    // for another reason does not pass.
    EXPECT_NE(warning.find(GetParam().failure), std::string::npos) << warning;
  }
  ASSERT_TRUE(dirs_.state.archive_name);
  EXPECT_EQ(dirs_.archive_files(), std::vector<std::filesystem::path>{*dirs_.state.archive_name});
}

// The peer's name becomes part of the test name, so it has to be unique and may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(EveryHostilePeer, HostileResultServiceTest,
                         ::testing::ValuesIn(varnit::testing::failing_hostile_peers()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ResultUploadTest, ARedirectIsANonOkReplyNotFollowed) {
  auto server = start_http_server({"redirect:http://127.0.0.1:9/elsewhere"});
  JolterUploadSettings one_attempt{.attempts = 1, .pause = 10ms, .timeout = 2s};
  EXPECT_THROW(upload_to(*server, one_attempt), varnit::Error);
  // Following the redirect would have led to the second address and its outcome; the logged 302
  // shows that the first reply was final. Nothing follows the last colon because the reply has no
  // body.
  EXPECT_EQ(log_.at(varnit::kWarning),
            std::vector<std::string>{"Jolter upload attempt 1 : non-OK response 302 : "});
  ASSERT_TRUE(dirs_.state.archive_name);
  EXPECT_EQ(dirs_.archive_files(), std::vector<std::filesystem::path>{*dirs_.state.archive_name});
}

TEST_F(ResultUploadTest, ANonOkBodyIsShownAsABoundedHead) {
  // The reply is a 500 with 200000 bytes of "e". The log shows the first kShownReplyBytes of them
  // and counts the rest, so the shown and the counted bytes add up to 200000.
  auto server = start_http_server({"huge:500:200000"});
  JolterUploadSettings one_attempt{.attempts = 1, .pause = 10ms, .timeout = 2s};
  EXPECT_THROW(upload_to(*server, one_attempt), varnit::Error);
  EXPECT_EQ(
      log_.at(varnit::kWarning),
      std::vector<std::string>{"Jolter upload attempt 1 : non-OK response 500 : " +
                               std::string(varnit::kShownReplyBytes, 'e') + "… (" +
                               std::to_string(200000 - varnit::kShownReplyBytes) + " more bytes)"});
}

}  // namespace
}  // namespace wispen::wispen_main
