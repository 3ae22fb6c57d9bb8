/*
 * Checks the upload step at two levels. With a fake uploader, the tests pin down what is logged,
 * returned and thrown for each kind of answer, and when an archive is made. With the real uploader
 * against a local test server, they check the bytes sent, where the service address is read, and
 * that a misbehaving service ends the attempt while the archive stays. The fixtures share one run
 * state, so a second upload within a test starts from the archive path the first one left there.
 */
#include "wispen/wispen_main/log_archive_upload.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "varnit/core/error.h"
#include "varnit/host/file_content.h"
#include "varnit/net/log_archive_uploader.h"
#include "varnit/testing/process_test_util.h"
#include "varnit/testing/test_helpers.h"
#include "varnit/testing/test_servers.h"
#include "wispen/wispen_main/report_test_support.h"

namespace wispen::wispen_main {
namespace {

using varnit::HttpReply;

// An uploader that records its arguments and answers with `reply`, or throws when none is given.
struct FakeUploader {
  std::optional<HttpReply> reply;
  std::vector<std::optional<std::string>> calls;

  // The returned function keeps a pointer to this object, so the fake must outlive it. It reads
  // `reply` at call time, which lets a test change the answer between uploads.
  varnit::LogArchiveUploader get() {
    return [this](const std::optional<std::string>& archive) {
      // Recorded before the throw, so a failing attempt is counted as well.
      calls.push_back(archive);
      if (!reply) throw std::runtime_error("service unreachable");
      return *reply;
    };
  }
};

// The address is fixed because the refusal test expects it word for word in the log.
HttpReply reply_of(long status, std::string reason, std::string body) {
  return HttpReply{.url = "http://archive.test/upload",
                   .status_code = status,
                   .reason = std::move(reason),
                   .body = std::move(body)};
}

// Gives each test its own run directories, log capture and fake uploader. The log file written in
// SetUp is there for the archive to pack, and the uploader throws until a test sets its reply.
class LogArchiveUploadTest : public ::testing::Test {
 protected:
  void SetUp() override { dirs_.write("Wispen.log", "log line\n"); }

  testing::RunDirectories dirs_;
  testing::ModuleLogCapture log_;
  FakeUploader uploader_;
};

TEST_F(LogArchiveUploadTest, AnAcceptedUploadLogsTheLinkAndReturnsTheReply) {
  uploader_.reply = reply_of(200, "OK", R"({"log_viewer_link": "http://viewer/7"})");
  std::optional<HttpReply> reply = upload_results_to_lirra(dirs_.state, uploader_.get());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status_code, 200);
  ASSERT_EQ(uploader_.calls.size(), 1u);
  ASSERT_TRUE(dirs_.state.archive_name);
  // The uploader got the very path stored in the state, and that path is the one file in the
  // archive directory.
  EXPECT_EQ(uploader_.calls[0], dirs_.state.archive_name);
  EXPECT_EQ(dirs_.archive_files(), std::vector<std::filesystem::path>{*dirs_.state.archive_name});
  EXPECT_EQ(log_.messages(),
            std::vector<std::string>{"Log archive successfully uploaded to: http://viewer/7"});
}

TEST_F(LogArchiveUploadTest, ARefusedUploadLogsTwoErrorsAndReturnsTheReply) {
  uploader_.reply = reply_of(500, "Internal Server Error", "no");
  std::optional<HttpReply> reply = upload_results_to_lirra(dirs_.state, uploader_.get());
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->ok());
  // The refusal takes two records: the address first, then status and reason. The body "no" is not
  // JSON, yet nothing throws, because a refused reply's body is not read.
  EXPECT_EQ(log_.at(varnit::kError),
            (std::vector<std::string>{
                "Could not upload to http://archive.test/upload - got the following response:",
                "500 - Internal Server Error"}));
}

TEST_F(LogArchiveUploadTest, AFailingUploaderIsAWarningAndGivesNothing) {
  // No reply is set, so the fake throws its runtime_error.
  EXPECT_EQ(upload_results_to_lirra(dirs_.state, uploader_.get()), std::nullopt);
  EXPECT_EQ(
      log_.at(varnit::kWarning),
      std::vector<std::string>{"Lirra log archive upload attempt failed: service unreachable"});
}

TEST_F(LogArchiveUploadTest, AnAcceptedReplyWithoutALinkIsAFailure) {
  uploader_.reply = reply_of(200, "OK", R"({"other": 1})");
  // The throw comes after the upload, while the link is read, and so is not turned into a warning.
  EXPECT_THROW(upload_results_to_lirra(dirs_.state, uploader_.get()), varnit::MissingKeyError);
  uploader_.reply = reply_of(200, "OK", "not json");
  EXPECT_THROW(upload_results_to_lirra(dirs_.state, uploader_.get()), varnit::InvalidValueError);
  // The link is looked up before the success line is logged, so neither attempt leaves a message.
  EXPECT_TRUE(log_.messages().empty());
}

TEST_F(LogArchiveUploadTest, TheArchiveIsMadeOnlyWhenNoneIsKnown) {
  // The refused status keeps the empty body from being parsed as JSON, so this one reply serves
  // all three uploads below.
  uploader_.reply = reply_of(500, "Internal Server Error", "");
  // This path need not exist: the fake only records it, and a name already present skips making an
  // archive.
  dirs_.state.archive_name = "/made/earlier.zip";
  upload_results_to_lirra(dirs_.state, uploader_.get());
  EXPECT_EQ(uploader_.calls.back(), "/made/earlier.zip");
  EXPECT_TRUE(dirs_.archive_files().empty());

  // No archive can be made: the uploader is still asked, with nothing.
  dirs_.state.archive_name.reset();
  // Without an archive directory the archive step gives no path, and the state's name stays unset.
  dirs_.state.archive_dir.reset();
  upload_results_to_lirra(dirs_.state, uploader_.get());
  EXPECT_EQ(uploader_.calls.back(), std::nullopt);
  EXPECT_EQ(dirs_.state.archive_name, std::nullopt);

  // An empty path counts as none.
  dirs_.state.archive_name = "";
  dirs_.state.archive_dir = dirs_.archive().string();
  upload_results_to_lirra(dirs_.state, uploader_.get());
  ASSERT_TRUE(dirs_.state.archive_name);
  EXPECT_EQ(uploader_.calls.back(), dirs_.state.archive_name);
  EXPECT_EQ(dirs_.archive_files().size(), 1u);
}

using LogArchiveUploaderTest = varnit::testing::ProcessTest;

TEST_F(LogArchiveUploaderTest, SendsTheArchiveFileToTheConfiguredService) {
  auto server = varnit::testing::start_http_server({R"(json:{"log_viewer_link": "http://v/1"})"});
  testing::RunDirectories dirs;
  dirs.write("Wispen.log", "log line\n");
  // Declared outside the block so that the uploader outlives the environment setting. The upload
  // then runs with the variable restored, which shows that the address was taken when the uploader
  // was found.
  std::optional<varnit::LogArchiveUploader> upload_via_rest;
  {
    wispen_test::ScopedEnv url(varnit::kLogArchiveUrlVariable, server->url("/archive"));
    upload_via_rest = varnit::find_upload_via_rest();
  }
  ASSERT_TRUE(upload_via_rest);

  testing::ModuleLogCapture log;
  std::optional<HttpReply> reply = upload_results_to_lirra(dirs.state, *upload_via_rest);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->url, server->url("/archive"));
  std::vector<varnit::Value> requests = server->records("request");
  ASSERT_EQ(requests.size(), 1u);
  const varnit::Value& part = requests[0]["parts"][0];
  EXPECT_EQ(part["name"].as_text(), "file");
  EXPECT_EQ(part["filename"].as_text(),
            std::filesystem::path(*dirs.state.archive_name).filename().string());
  // Compares the content the server received with the archive on disk, not just the file name.
  EXPECT_EQ(varnit::read_regular_file(part["data_file"].as_text()),
            varnit::read_regular_file(*dirs.state.archive_name));
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"Log archive successfully uploaded to: http://v/1"});
}

TEST(FindUploadViaRest, AnInstallationWithoutTheServiceAddressHasNoUploader) {
  {
    wispen_test::ScopedEnv unset(varnit::kLogArchiveUrlVariable, std::nullopt);
    EXPECT_FALSE(varnit::find_upload_via_rest());
  }
  {
    // A variable set to the empty string counts the same as one that is not set.
    wispen_test::ScopedEnv empty(varnit::kLogArchiveUrlVariable, "");
    EXPECT_FALSE(varnit::find_upload_via_rest());
  }
  // The uploader refuses to upload nothing.
  EXPECT_THROW(varnit::make_log_archive_uploader("http://127.0.0.1:1/")(std::nullopt),
               varnit::InvalidValueError);
}

// A hostile log-archive service, reached by the real uploader: the attempt ends within its bounds
// and says which it met, and the archive stays.
class HostileLogArchiveService : public LogArchiveUploadTest {
 protected:
  // The lines the upload to a server replying `reply` logs.
  std::string upload_to_server_replying(const std::string& reply) {
    auto server = varnit::testing::start_http_server({reply});
    // The short time limits keep a stalling server from holding the test up, and the last argument
    // bounds the reply's size.
    varnit::LogArchiveUploader uploader = varnit::make_log_archive_uploader(
        server->url(), std::chrono::milliseconds(500), std::chrono::milliseconds(1500),
        varnit::testing::kHostileTestReplyBytes);
    std::optional<HttpReply> answer = upload_results_to_lirra(dirs_.state, uploader);
    // Both endings are allowed here: no reply when the uploader threw, or a reply that is not OK.
    // The callers tell them apart by the returned log lines.
    EXPECT_TRUE(!answer || !answer->ok());
    // Exactly one request means the attempt is not repeated after a failure.
    EXPECT_EQ(server->records("request").size(), 1u);
    EXPECT_TRUE(dirs_.state.archive_name);
    EXPECT_EQ(dirs_.archive_files(),
              std::vector<std::filesystem::path>{dirs_.state.archive_name.value_or("")});
    std::string said;
    for (const std::string& line : log_.messages()) said += line + "\n";
    return said;
  }
};

// Adds the parameter to the fixture in a separate class, so the redirect test can use the same
// helper without one.
class HostileLogArchiveServiceTest
    : public HostileLogArchiveService,
      public ::testing::WithParamInterface<varnit::testing::HostilePeer> {};

TEST_P(HostileLogArchiveServiceTest, TheAttemptEndsNamingItsBoundAndTheArchiveIsKept) {
  std::string said = upload_to_server_replying(GetParam().reply);
  // Each of these peers must make the uploader throw, which gives the warning line, and the text
  // must hold the failure listed for that peer.
  EXPECT_NE(said.find("Lirra log archive upload attempt failed: "), std::string::npos) << said;
  EXPECT_NE(said.find(GetParam().failure), std::string::npos) << said;
}

INSTANTIATE_TEST_SUITE_P(EveryHostilePeer, HostileLogArchiveServiceTest,
                         ::testing::ValuesIn(varnit::testing::failing_hostile_peers()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostileLogArchiveService, ARedirectIsARefusalNotFollowed) {
  std::string said = upload_to_server_replying("redirect:http://127.0.0.1:9/elsewhere");
  // The leading newline matches because this is the second line logged, after the one with the
  // address. Seeing the 302 itself shows that the redirect was handed back as the reply.
  EXPECT_NE(said.find("\n302 - Found\n"), std::string::npos) << said;
}

}  // namespace
}  // namespace wispen::wispen_main
