#include "varnit/net/file_utils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "closed_port.h"
#include "varnit/net/curl_session.h"
#include "varnit/testing/ftp_test_server.h"
#include "varnit/testing/test_helpers.h"

namespace varnit {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using wispen_test::failure_message;
using wispen_test::ScopedCwd;
using wispen_test::TempDir;

TEST(LocationTest, LocalLocationsArePlainPathsAndFileUrlsOfThisMachine) {
  struct Case {
    const char* location;
    bool local;
    const char* path;
  } cases[] = {
      {"/images/set1", true, "/images/set1"},
      {"images/set1", true, "images/set1"},
      {"file:///images/set1", true, "/images/set1"},
      {"FILE://localhost/images/set1", true, "/images/set1"},
      {"file:/images/set1", true, "/images/set1"},
      {"/images/set1?version=2#top", true, "/images/set1"},  // query and fragment dropped
      {"file://fileserver/images", false, "/images"},
      {"ftp://server/images/a.bin", false, "/images/a.bin"},
      {"sftp://user@server:22/x", false, "/x"},
      {"1abc:/x", true, "1abc:/x"},  // a scheme begins with a letter
  };
  FileUtils utils;
  for (const Case& c : cases) {
    EXPECT_EQ(utils.is_local(c.location), c.local) << c.location;
    EXPECT_EQ(local_path(c.location), c.path) << c.location;
  }
  EXPECT_EQ(file_url("/images/a.bin"), "file:///images/a.bin");
  EXPECT_EQ(file_url("images/a.bin"), "file:///images/a.bin");
}

class LocalDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp.write("set1/a.bin", "a");
    tmp.write("set1/.hidden", "h");
    fs::create_directory(tmp.path / "set1" / "sub");
  }
  std::string url_of(const std::string& name) const {
    return "file://" + (tmp.path / "set1" / name).string();
  }

  TempDir tmp;
  FileUtils utils;
};

TEST_F(LocalDirTest, ListsEveryEntryAsAFileUrlWhetherGivenAsPathOrUrl) {
  std::string dir = (tmp.path / "set1").string();
  EXPECT_THAT(utils.dir(dir),
              UnorderedElementsAre(url_of("a.bin"), url_of(".hidden"), url_of("sub")));
  EXPECT_EQ(utils.dir("file://" + dir), utils.dir(dir));
  EXPECT_EQ(utils.dir(dir + "/"), utils.dir(dir));
}

TEST_F(LocalDirTest, RelativeDirectoryGivesUrlsOfTheFilesItNames) {
  ScopedCwd cwd(tmp.path);
  std::vector<std::string> entries = utils.dir("set1");
  EXPECT_THAT(entries, UnorderedElementsAre(url_of("a.bin"), url_of(".hidden"), url_of("sub")));
  for (const std::string& entry : entries) EXPECT_TRUE(fs::exists(local_path(entry))) << entry;
}

TEST_F(LocalDirTest, MissingDirectoryIsAnOsErrorNamingIt) {
  std::string missing = (tmp.path / "nope").string();
  EXPECT_THAT(failure_message<OsError>([&] { utils.dir(missing); }), HasSubstr(missing));
  std::string file = (tmp.path / "set1" / "a.bin").string();
  EXPECT_THAT(failure_message<OsError>([&] { utils.dir(file); }), HasSubstr(file));
}

TEST(RemoteDirTest, OtherSchemesAreRefusedByName) {
  FileUtils utils;
  EXPECT_THAT(failure_message<InvalidValueError>([&] { utils.dir("sftp://u:pw@host/images"); }),
              AllOf(HasSubstr("'sftp'"), HasSubstr("sftp://u@host/images"), Not(HasSubstr("pw"))));
  EXPECT_THAT(failure_message<InvalidValueError>([&] { utils.dir("http://host/images/"); }),
              HasSubstr("'http'"));
  EXPECT_THAT(failure_message<InvalidValueError>([&] { utils.dir("file://other/images"); }),
              HasSubstr("host 'other'"));
}

class FtpDirTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { init_network_clients(); }

  FtpDirTest() {
    tmp.write("public/a.bin", "a");
    tmp.write("public/b.txt", "b");
    tmp.write("public/sp ace.bin", "s");
    tmp.write("public/c/inner.bin", "i");
    tmp.write("private/secret.bin", "s");
    server.emplace((tmp.path / "public").string(), (tmp.path / "private").string());
  }

  TempDir tmp;
  std::optional<wispen_test::FtpTestServer> server;
  FileUtils utils;
};

TEST_F(FtpDirTest, ListsTheEntriesAsUrlsBelowTheDirectory) {
  std::string base = server->url("/");
  Map options{{"timeout", 20}, {"connect_timeout", 5}, {"ftp_use_epsv", false}};
  EXPECT_THAT(utils.dir(base, options), UnorderedElementsAre(base + "a.bin", base + "b.txt",
                                                             base + "sp%20ace.bin", base + "c"));
  // A directory named without its trailing slash is still listed, not fetched.
  EXPECT_THAT(utils.dir(server->url("/c")), ElementsAre(server->url("/c/inner.bin")));
}

TEST_F(FtpDirTest, AHostNameIsResolvedBeforeLibcurlSeesItAndStillReachesTheServer) {
  // A minimal system may have no /etc/hosts: then there is no name to try this with.
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (getaddrinfo("localhost", nullptr, &hints, &found) != 0) {
    GTEST_SKIP() << "the name localhost does not resolve on this machine";
  }
  freeaddrinfo(found);
  std::string by_name = "ftp://localhost:" + std::to_string(server->port()) + "/c/";
  EXPECT_THAT(utils.dir(by_name), ElementsAre(by_name + "inner.bin"));
}

TEST_F(FtpDirTest, CredentialsComeFromTheUrlOrANetrcFile) {
  std::string with_user = "ftp://" + std::string(server->kUser) + ":" + server->kPassword +
                          "@127.0.0.1:" + std::to_string(server->port()) + "/";
  EXPECT_THAT(utils.dir(with_user), ElementsAre(with_user + "secret.bin"));

  tmp.write("netrc", "machine 127.0.0.1 login " + std::string(server->kUser) + " password " +
                         server->kPassword + "\n");
  Map options{{"netrc_file", (tmp.path / "netrc").string()}};
  EXPECT_THAT(utils.dir(server->url("/"), options), ElementsAre(server->url("/secret.bin")));
}

TEST_F(FtpDirTest, FailedListingsNameTheDirectoryButNotThePassword) {
  std::string wrong = "ftp://tester:not-the-word@127.0.0.1:" + std::to_string(server->port()) + "/";
  EXPECT_THAT(failure_message<OsError>([&] { utils.dir(wrong); }),
              AllOf(HasSubstr("127.0.0.1"), Not(HasSubstr("not-the-word"))));
  EXPECT_THAT(failure_message<OsError>([&] { utils.dir(server->url("/missing/")); }),
              HasSubstr(server->url("/missing/")));
}

TEST_F(FtpDirTest, OnlyTheTableOfTransferOptionsIsAccepted) {
  EXPECT_THAT(failure_message<InvalidValueError>([&] {
                utils.dir(server->url(), Map{{"proxy", "http://evil"}});
              }),
              AllOf(HasSubstr("'proxy'"), HasSubstr("netrc_file")));
  EXPECT_THAT(failure_message<WrongTypeError>([&] {
                utils.dir(server->url(), Map{{"timeout", "ten"}});
              }),
              AllOf(HasSubstr("'timeout'"), HasSubstr("str")));
  EXPECT_THAT(failure_message<WrongTypeError>([&] {
                utils.dir(server->url(), Map{{"ftp_use_epsv", 1}});
              }),
              HasSubstr("'ftp_use_epsv'"));
}

TEST(FtpRefusedTest, AClosedPortIsConnectionRefused) {
  std::string url = "ftp://127.0.0.1:" + std::to_string(wispen_test::closed_loopback_port()) + "/";
  EXPECT_THAT(failure_message<ConnectionRefusedError>([&] { FileUtils().dir(url); }),
              HasSubstr(url));
}

}  // namespace
}  // namespace varnit
