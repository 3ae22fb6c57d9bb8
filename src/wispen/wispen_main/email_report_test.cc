/*
 * Checks the report mails at two levels: the composed text directly, and the delivered message
 * through a local SMTP sink that records what it receives. The fixture fixes the program path, the
 * user name and the report texts, so expected subjects, addresses and bodies can be written out in
 * full. Tests that send point the mail relay variable at the sink's port first, then compare the
 * recorded envelope and data. Delivered text is compared after crlf has given the expected text
 * the line ends of SMTP.
 */
#include "wispen/wispen_main/email_report.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "varnit/cli/process_argv.h"
#include "varnit/core/runtime_facts.h"
#include "varnit/log/log_utils.h"
#include "varnit/net/email.h"
#include "varnit/testing/process_test_util.h"
#include "varnit/testing/test_helpers.h"
#include "varnit/testing/test_servers.h"
#include "wispen/wispen_main/module_constants.h"
#include "wispen/wispen_main/report_test_support.h"

namespace wispen::wispen_main {
namespace {

using varnit::HttpReply;
using wispen_test::ScopedEnv;

// The titles come from the same banner function as the code under test, so these tests check which
// titles appear and where, not how a banner looks.
const std::string kUrlTitle = varnit::banner("Lirra URL");
const std::string kExceptionsTitle = varnit::banner("!!! Plugin Exceptions !!!");
const std::string kSummaryTitle = varnit::banner("Task Result Summary");
const std::string kDetailsTitle = varnit::banner("Task Result Details");

HttpReply reply_of(long status, std::string body) {
  return HttpReply{
      .url = "http://archive.test/", .status_code = status, .reason = "", .body = std::move(body)};
}
// A 200 reply with a link, shared by the cases in which the archive counts as uploaded.
const HttpReply kUploaded = reply_of(200, R"({"log_viewer_link": "http://viewer/9"})");

std::string blocks(const std::vector<std::string>& parts) {
  return fmt::format("{}", fmt::join(parts, "\n\n"));
}

// Every line ended by CR LF, as the message arrives through SMTP.
std::string crlf(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Adds a CR only where the LF lacks one: "a\r\nb\n" becomes "a\r\nb\r\n", with the first line
    // end left as it was.
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  // Message data ends with a line end, so a text without one, such as a body ending in "detail
  // trees", gains it here.
  return out.ends_with("\r\n") ? out : out + "\r\n";
}

// Runs under a program path with directories, as user alice, with the report texts built; the
// command line and the environment are put back afterwards.
class EmailReportTest : public varnit::testing::ProcessTest {
 protected:
  // The directories and the options after the program path are there to show that neither reaches
  // the subject.
  void SetUp() override {
    varnit::process_argv() = {"/opt/tool/bin/wispen", "-testbed_file", "tb.yaml"};
    state_.task_summary = "summary rows";
    state_.task_details = "detail trees";
  }

  std::string address() const { return "alice@" + DOMAIN(); }
  std::vector<std::string> report() const {
    return {kSummaryTitle, "summary rows", kDetailsTitle, "detail trees"};
  }
  // Puts the given blocks before the four report blocks, the order the summary mail uses.
  std::vector<std::string> with_report(std::vector<std::string> first) const {
    for (const std::string& block : report()) first.push_back(block);
    return first;
  }

  // Initialised when the fixture is constructed, before SetUp replaces the command line, so it
  // starts from the original value.
  wispen_test::ScopedRestore<std::vector<std::string>> argv_{varnit::process_argv()};
  ScopedEnv user_{"USER", "alice"};
  RunReportState state_;
};

TEST_F(EmailReportTest, EachOfTheSixLayoutsIsDelivered) {
  auto sink = varnit::testing::start_smtp_sink();
  // Set after the sink has started, because the port is known only then.
  ScopedEnv relay(varnit::kMailRelayVariable, "127.0.0.1:" + std::to_string(sink->port()));
  struct Case {
    const char* name;
    bool no_upload;
    std::optional<std::string> msg;
    std::optional<HttpReply> resp;
    std::string subject;
    std::vector<std::string> body;
  };
  // The inputs vary on purpose. Cases 1 and 2 pass an OK reply to show that no_upload overrules
  // it, case 3 passes an empty message where 1 and 5 pass none, and case 4 has a 500 reply where
  // case 5 has no reply.
  const std::vector<Case> cases = {
      {"1: no upload", true, std::nullopt, kUploaded, "wispen Report", report()},
      {"2: no upload, failure", true, "it broke", kUploaded, "wispen Report -- Error",
       with_report({kExceptionsTitle, "it broke"})},
      {"3: uploaded", false, "", kUploaded, "wispen Report",
       with_report({kUrlTitle, "http://viewer/9"})},
      {"4: not uploaded, failure",
       false,
       "it broke",
       reply_of(500, ""),
       "wispen Report -- Error",
       {ERROR_BODY, kExceptionsTitle, "it broke"}},
      {"5: not uploaded", false, std::nullopt, std::nullopt, "wispen Report",
       with_report({ERROR_BODY})},
      {"6: uploaded, failure", false, "it broke", kUploaded, "wispen Report -- Error",
       with_report({kUrlTitle, "http://viewer/9", kExceptionsTitle, "it broke"})},
  };
  for (const Case& c : cases) {
    state_.no_upload = c.no_upload;
    send_detailed_clean_email_report_to_user(state_, c.resp, c.msg);
  }

  std::vector<varnit::Value> mails = sink->records("mail");
  // Stops the test on a wrong count, since the loop below indexes the mails by case number.
  ASSERT_EQ(mails.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Sender and recipient are recorded in their SMTP envelope form, with angle brackets around
    // the address.
    EXPECT_EQ(mails[i]["mail_from"].as_text(), "<" + address() + ">") << c.name;
    EXPECT_EQ(mails[i]["rcpt_to"], varnit::Value::list({"<" + address() + ">"})) << c.name;
    std::string data = mails[i]["data"].as_text();
    EXPECT_NE(data.find("\r\nSubject: " + c.subject + "\r\n"), std::string::npos) << c.name;
    std::string expected_text = "From: " + address() + "\r\nTo: " + address() +
                                "\r\nSubject: " + c.subject + "\r\n\r\n" + blocks(c.body);
    // The first blank line ends the real headers. Skipping its four characters leaves the body,
    // which starts with the repeated From, To and Subject lines.
    EXPECT_EQ(data.substr(data.find("\r\n\r\n") + 4), crlf(expected_text)) << c.name;
  }
}

TEST_F(EmailReportTest, TheErrorMailCarriesTheFailureMessage) {
  auto sink = varnit::testing::start_smtp_sink();
  ScopedEnv relay(varnit::kMailRelayVariable, "127.0.0.1:" + std::to_string(sink->port()));
  // Mixes CR LF with bare LF, as a real failure message does, so both kinds of line end go through
  // delivery.
  std::string msg =
      "Wispen has failed at an early stage (main) with the following error:\r\n\r\nbad file\n"
      "Traceback (most recent call last):\n  ...\n";
  send_email_to_user(msg);
  std::vector<varnit::Value> mails = sink->records("mail");
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0]["mail_from"].as_text(), "<" + address() + ">");
  std::string data = mails[0]["data"].as_text();
  EXPECT_NE(data.find("\r\nSubject: wispen Report -- Error\r\n"), std::string::npos);
  EXPECT_EQ(data.substr(data.find("\r\n\r\n") + 4),
            crlf(mail_message_text(address(), "wispen Report -- Error", msg)));
}

TEST_F(EmailReportTest, WhatTheRunDidNotReachIsSaidInTheMail) {
  struct Case {
    const char* name;
    std::optional<HttpReply> resp;
    std::string link;
  };
  // The four replies have status 200, so they count as uploaded and differ only in the link text.
  // The first two fail while the link is read; the last two are read but yield no link.
  const Case cases[] = {
      {"body not JSON", reply_of(200, "<html>"), kFailedLinkText},
      {"JSON not an object", reply_of(200, "[1]"), kFailedLinkText},
      {"no link", reply_of(200, "{}"), kMissingLinkText},
      {"null link", reply_of(200, R"({"log_viewer_link": null})"), kMissingLinkText},
  };
  RunReportState no_texts;  // the clean step never built them
  for (const Case& c : cases) {
    MailContent mail = compose_summary_mail(no_texts, c.resp, std::nullopt);
    // The subject has no "-- Error" although both report texts are missing: only a failure message
    // changes it.
    EXPECT_EQ(mail, (MailContent{"wispen Report",
                                 blocks({kUrlTitle, c.link, kSummaryTitle, kEmptyReportText,
                                         kDetailsTitle, kEmptyReportText})}))
        << c.name;
  }
}

TEST_F(EmailReportTest, MessageTextRepeatsTheHeadersBeforeTheBody) {
  // The headers end in CR LF while the body keeps its bare LF, so line ends inside the body are
  // not converted at this stage.
  EXPECT_EQ(mail_message_text("a@b.c", "wispen Report", "body\n"),
            "From: a@b.c\r\nTo: a@b.c\r\nSubject: wispen Report\r\n\r\nbody\n");
  EXPECT_EQ(program_base_name(), "wispen");
  // A program path without a slash comes back whole.
  varnit::process_argv() = {"wispen-bringup"};
  EXPECT_EQ(program_base_name(), "wispen-bringup");
}

TEST_F(EmailReportTest, TheMailDomainIsASettingReadOnce) {
  {
    // The inner block limits this override, so the next check starts without it.
    ScopedEnv domain(kMailDomainVariable, "mail.test");
    EXPECT_EQ(mail_domain_setting(), "mail.test");
  }
  ScopedEnv no_domain(kMailDomainVariable, std::nullopt);
  EXPECT_EQ(mail_domain_setting(), WISPEN_DOMAIN);
  // DOMAIN() may have been read earlier in the same process, so the test compares it with its own
  // first value rather than with a fixed name.
  const std::string first = DOMAIN();
  ScopedEnv other_domain(kMailDomainVariable, "other.test");
  EXPECT_EQ(DOMAIN(), first);
}

TEST_F(EmailReportTest, TheAddressComesFromUserElseTheLoginName) {
  EXPECT_EQ(user_mail_address(), "alice@" + DOMAIN());
  // Hides the fixture's alice for the rest of this test, which forces the login name to be used.
  ScopedEnv no_user("USER", std::nullopt);
  EXPECT_EQ(user_mail_address(), varnit::login_name() + "@" + DOMAIN());
}

}  // namespace
}  // namespace wispen::wispen_main
