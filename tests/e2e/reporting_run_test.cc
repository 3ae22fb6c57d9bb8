// The run's reports end to end: `varnit clean` on the example with the result service, the
// log-archive service and the mail relay played by servers on 127.0.0.1 that record what they
// receive.
#include <gtest/gtest.h>
#include <zip.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "example_fixture.h"
#include "varnit/core/value.h"
#include "varnit/log/log_utils.h"
#include "varnit/testing/test_servers.h"
#include "wispen/wispen_main/zip_test_support.h"

namespace wispen_e2e {
namespace {

namespace fs = std::filesystem;
using varnit::Value;
using varnit::testing::ScriptServer;
using wispen::wispen_main::testing::ZipEntry;

constexpr const char* kUserAddress = "e2e-user@mail.test";
constexpr const char* kLogViewerLink = "http://viewer.test/logs/7";

std::string without_carriage_returns(std::string text) {
  std::erase(text, '\r');
  return text;
}

// A mail as the sink received it: the envelope, the header block the relay got and the text
// after it, with LF line ends and without the line end that transfer adds to the last line.
struct ReceivedMail {
  std::string mail_from;
  std::vector<std::string> rcpt_to;
  std::string headers;
  std::string text;
};

ReceivedMail received_mail(const Value& record) {
  ReceivedMail mail{
      .mail_from = record["mail_from"].as_text(), .rcpt_to = {}, .headers = {}, .text = {}};
  for (const Value& recipient : record["rcpt_to"].as_list()) {
    mail.rcpt_to.push_back(recipient.as_text());
  }
  const std::string& data = record["data"].as_text();
  size_t end_of_headers = data.find("\r\n\r\n");
  EXPECT_NE(end_of_headers, std::string::npos) << data;
  mail.headers = data.substr(0, end_of_headers + 2);
  if (end_of_headers != std::string::npos) {
    mail.text = without_carriage_returns(data.substr(end_of_headers + 4));
    if (mail.text.ends_with("\n")) mail.text.pop_back();
  }
  return mail;
}

// The mail text the run hands over: the address twice and the subject as header lines, an empty
// line, then the body.
std::string mail_text(const std::string& subject, const std::string& body) {
  return std::string("From: ") + kUserAddress + "\nTo: " + kUserAddress + "\nSubject: " + subject +
         "\n\n" + body;
}

// The summary and detail blocks of a mail on the example, R2's result given.
std::string task_report_blocks(const std::string& r2_result) {
  return varnit::banner("Task Result Summary") + "\n\n" +
         "Standalone-1: Wispen.R1............................................... PASSED\n" +
         "Standalone-1: Wispen.R2............................................... " + r2_result +
         "\n" + "Standalone-1: Wispen.SW1.............................................. PASSED" +
         "\n\n" + varnit::banner("Task Result Details") + "\n\n" +
         "Standalone-1: Wispen\n|-- R1: PASSED\n|-- R2: " + r2_result + "\n`-- SW1: PASSED";
}

// The data of the recorded part `index` of a request.
std::string part_data(const Value& request, size_t index) {
  return read_file(request["parts"][index]["data_file"].as_text());
}

std::vector<std::string> part_names(const Value& request) {
  std::vector<std::string> names;
  for (const Value& part : request["parts"].as_list()) names.push_back(part["name"].as_text());
  return names;
}

std::set<std::string> file_names(const std::vector<ZipEntry>& entries) {
  std::set<std::string> names;
  for (const ZipEntry& entry : entries) {
    if (!entry.name.ends_with("/")) names.insert(entry.name);
  }
  return names;
}

// The example run with mail on, the log-archive uploader and the mail relay pointing at servers
// of the test, and the user's address e2e-user@mail.test.
class ReportingRun : public ExampleRun {
 protected:
  void SetUp() override {
    ExampleRun::SetUp();
    result_service = varnit::testing::start_http_server(
        {R"(json:{"log_viewer_link": "http://viewer.test/results/42"})"});
    log_archive = varnit::testing::start_http_server(
        {std::string(R"(json:{"log_viewer_link": ")") + kLogViewerLink + R"("})"});
    mail_sink = varnit::testing::start_smtp_sink();
    mail = true;
    environment["USER"] = "e2e-user";
    environment["WISPEN_MAIL_DOMAIN"] = "mail.test";
    environment["WISPEN_MAIL_RELAY"] = "127.0.0.1:" + std::to_string(mail_sink->port());
    environment["WISPEN_LOG_ARCHIVE_URL"] = log_archive->url("/logs");
  }

  // The example run reporting to the result service; the token's words are joined and its
  // double quotes dropped: "run-token secret-tail". Each device is a group of its own: the groups
  // are cleaned one after the other, so the report lists R1, R2 and SW1 in this order (the devices
  // of one group are cleaned side by side and reported as they start).
  Outcome reporting_clean() {
    return varnit_clean({"--clean-devices", "[[R1], [R2], [SW1]]", "--result-postback-url",
                         result_service->url("/results"), "--result-postback-token", "\"run-token",
                         "secret-tail\"", "--result-id", "r-1", "--related-id", "rel-2"});
  }

  // The one mail the sink received (fails the test otherwise).
  ReceivedMail the_mail() const {
    std::vector<Value> mails = mail_sink->records("mail");
    EXPECT_EQ(mails.size(), 1u);
    return mails.empty() ? ReceivedMail{} : received_mail(mails.front());
  }

  std::unique_ptr<ScriptServer> result_service;
  std::unique_ptr<ScriptServer> log_archive;
  std::unique_ptr<ScriptServer> mail_sink;
};

TEST_F(ReportingRun, PassedRunArchivesUploadsAndMailsTheLink) {
  const time_t started = std::time(nullptr);
  Outcome outcome = reporting_clean();
  const time_t ended = std::time(nullptr);
  ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;

  // The results archive: <archive dir>/<yy-mm>/Wispen_<stamp>.zip, deflated.
  std::vector<fs::path> zips = archives();
  ASSERT_EQ(zips.size(), 1u);
  const fs::path archive = zips.front();
  EXPECT_EQ(archive.parent_path().parent_path(), work / "archive");
  EXPECT_TRUE(std::regex_match(archive.parent_path().filename().string(),
                               std::regex(R"(\d\d-(0[1-9]|1[0-2]))")))
      << archive;
  EXPECT_TRUE(
      std::regex_match(archive.filename().string(),
                       std::regex(R"(Wispen_\d{4}[A-Z][a-z]{2}\d\d_\d\d:\d\d:\d\d\.\d{6}\.zip)")))
      << archive;
  std::vector<ZipEntry> archived = wispen::wispen_main::testing::read_zip_file(archive.string());
  // Every file of the run-information directory, the device logs included, deflated.
  std::set<std::string> run_files;
  for (const auto& entry : fs::recursive_directory_iterator(runinfo())) {
    if (entry.is_regular_file()) run_files.insert(entry.path().lexically_relative(runinfo()));
  }
  EXPECT_EQ(file_names(archived), run_files);
  EXPECT_TRUE(run_files.contains("Wispen_R2.log") && run_files.contains("results.yaml"));
  for (const ZipEntry& entry : archived) {
    EXPECT_EQ(entry.compression, ZIP_CM_DEFLATE) << entry.name;
  }
  auto by_name = wispen::wispen_main::testing::by_name(archived);
  EXPECT_EQ(by_name["testbed.clean.yaml"].data, read_file(examples_dir() / "clean.yaml"));
  EXPECT_EQ(by_name["results.yaml"].data, read_file(runinfo() / "results.yaml"));

  // The result service: one POST with the form fields, the stored archive and the token.
  std::vector<Value> posts = result_service->records("request");
  ASSERT_EQ(posts.size(), 1u);
  const Value& post = posts.front();
  EXPECT_EQ(post["path"], Value("/results"));
  EXPECT_EQ(varnit::testing::recorded_headers(post)["authorization"], "run-token secret-tail");
  ASSERT_EQ(part_names(post),
            (std::vector<std::string>{"result_id", "related_id", "time_stamp", "archive"}));
  EXPECT_EQ(part_data(post, 0), "r-1");
  EXPECT_EQ(part_data(post, 1), "rel-2");
  const std::string stamp = part_data(post, 2);
  ASSERT_TRUE(std::regex_match(stamp, std::regex(R"(\d+)"))) << stamp;
  EXPECT_GE(std::stoll(stamp), started);
  EXPECT_LE(std::stoll(stamp), ended);
  const Value& file_part = post["parts"][3];
  EXPECT_EQ(file_part["filename"], Value("archive"));
  EXPECT_FALSE(file_part["headers"].contains("content-type"));
  std::vector<ZipEntry> uploaded = wispen::wispen_main::testing::read_zip_bytes(part_data(post, 3));
  for (const ZipEntry& entry : uploaded) {
    EXPECT_EQ(entry.compression, ZIP_CM_STORE) << entry.name;
  }
  EXPECT_EQ(file_names(uploaded), file_names(archived));

  // The log-archive service: the results archive file, as written.
  std::vector<Value> log_uploads = log_archive->records("request");
  ASSERT_EQ(log_uploads.size(), 1u);
  EXPECT_EQ(log_uploads.front()["path"], Value("/logs"));
  ASSERT_EQ(part_names(log_uploads.front()), std::vector<std::string>{"file"});
  EXPECT_EQ(log_uploads.front()["parts"][0]["filename"], Value(archive.filename().string()));
  EXPECT_EQ(part_data(log_uploads.front(), 0), read_file(archive));

  std::string log = read_file(runinfo() / "Wispen.log");
  EXPECT_NE(log.find("Jolter upload succeeded for result r-1.  Log viewer link : "
                     "http://viewer.test/results/42"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(std::string("Log archive successfully uploaded to: ") + kLogViewerLink),
            std::string::npos);

  for (const char* kept : {"Wispen.log", "results.yaml"}) {
    EXPECT_EQ(read_file(runinfo() / kept).find("secret-tail"), std::string::npos) << kept;
  }

  // The summary mail, from and to the user, with the link, the summary and the details.
  ReceivedMail mail = the_mail();
  EXPECT_EQ(mail.mail_from, std::string("<") + kUserAddress + ">");
  EXPECT_EQ(mail.rcpt_to, std::vector<std::string>{std::string("<") + kUserAddress + ">"});
  EXPECT_NE(mail.headers.find(std::string("\r\nFrom: ") + kUserAddress + "\r\nTo: " + kUserAddress +
                              "\r\nSubject: varnit Report\r\n"),
            std::string::npos)
      << mail.headers;
  EXPECT_EQ(mail.text,
            mail_text("varnit Report", varnit::banner("Lirra URL") + "\n\n" + kLogViewerLink +
                                           "\n\n" + task_report_blocks("PASSED")));
}

// A device that cannot be cleaned makes the clean engine raise: the run ends with 1, still
// uploads, and mails the link, the failure and the results under the error subject.
// A log-archive upload that fails is logged and leaves the exit code: a service that cannot be
// reached (a warning) and one that refuses the archive (two errors).
TEST_F(ReportingRun, AFailedLogArchiveUploadLeavesTheExitCode) {
  varnit::testing::RefusingPort closed;
  auto refusing = varnit::testing::start_http_server({"status:500:no room"});
  struct Case {
    std::string url;
    std::string logged;
  };
  for (const Case& c :
       {Case{"http://127.0.0.1:" + std::to_string(closed.port()) + "/logs",
             "Lirra log archive upload attempt failed: "},
        Case{refusing->url("/logs"),
             "Could not upload to " + refusing->url("/logs") + " - got the following response:"}}) {
    SCOPED_TRACE(c.logged);
    environment["WISPEN_LOG_ARCHIVE_URL"] = c.url;
    Outcome outcome = varnit_clean();
    EXPECT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
    EXPECT_NE(outcome.out.find(c.logged), std::string::npos) << outcome.out;
    fs::remove_all(work / "runinfo");
  }
}

TEST_F(ReportingRun, FailedDeviceCleanEndsWithOneAndMailsTheFailure) {
  fs::remove_all(work / "devices" / "R2");  // the simulated R2 is not reachable
  Outcome outcome = reporting_clean();
  EXPECT_EQ(outcome.exit_code, 1) << outcome.out << outcome.err;
  EXPECT_EQ(archives().size(), 1u);
  EXPECT_EQ(result_service->records("request").size(), 1u);
  EXPECT_EQ(log_archive->records("request").size(), 1u);

  ReceivedMail mail = the_mail();
  EXPECT_EQ(mail.rcpt_to, std::vector<std::string>{std::string("<") + kUserAddress + ">"});
  EXPECT_NE(mail.headers.find("\r\nSubject: varnit Report -- Error\r\n"), std::string::npos)
      << mail.headers;
  const std::string opening =
      mail_text("varnit Report -- Error",
                varnit::banner("Lirra URL") + "\n\n" + kLogViewerLink + "\n\n" +
                    varnit::banner("!!! Plugin Exceptions !!!") + "\n\n" +
                    "Wispen has failed at an early stage (main) with the following error:\n\n"
                    "The clean failed for 1 device:\n"
                    "  R2: OsError: simulated device R2 is not reachable: devices/R2 is no "
                    "directory");
  EXPECT_TRUE(mail.text.starts_with(opening)) << mail.text;
  EXPECT_TRUE(mail.text.ends_with("\n\n" + task_report_blocks("FAILED"))) << mail.text;
  // The failure's trace comes between the message and the summary.
  EXPECT_NE(mail.text.find("CleanFailedError: The clean failed for 1 device:"), std::string::npos);
}

}  // namespace
}  // namespace wispen_e2e
