// The command protocol in process: what each command answers and does to the state directory.
#include "command_session.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "sha256.h"
#include "varnit/host/temp_directory.h"
#include "varnit/testing/log_test_support.h"

namespace simdevice {
namespace {

namespace fs = std::filesystem;

// sha256("hello world")
constexpr const char* kHelloDigest =
    "b94d27b9934d3e08a52e52d7da7dabfac484efe37a5380ee9088f7ace2efcde9";

using varnit::test_support::read_file;

class CommandSessionTest : public ::testing::Test {
 protected:
  /// Feeds `input` to the session in pieces of `piece` bytes; returns the replies.
  std::string run(std::string_view input, size_t piece = 4096) {
    // The last piece may be shorter, as substr stops at the end of the input.
    for (size_t at = 0; at < input.size(); at += piece) session_.feed(input.substr(at, piece));
    // Empties the session's output as well, so each call returns only the replies to its own
    // input.
    return std::exchange(session_.output(), "");
  }
  void put(const fs::path& path, const std::string& content) {
    // The temporary stream closes the file at the end of the statement, so the content is on disk
    // before the next command runs.
    std::ofstream(path, std::ios::binary) << content;
  }
  bool finished() const { return session_.finished(); }

  // The order of these members matters: each is built from the one before it, and the session is
  // destroyed before the state it refers to, the directory last of all.
  varnit::TemporaryDirectory tmp_{"simdevice_session"};
  fs::path dir_ = fs::path(tmp_.name()) / "devices" / "R1";
  DeviceState state_{"R1", dir_, {}};
  CommandSession session_{state_};
};

TEST_F(CommandSessionTest, ShowsAndErasesConfigurationAndFlash) {
  ASSERT_TRUE(fs::is_directory(dir_ / "config"));
  ASSERT_TRUE(fs::is_directory(dir_ / "flash"));
  put(dir_ / "config" / "startup-config", "hostname R1\n");
  fs::create_directory(dir_ / "config" / "archive");
  put(dir_ / "flash" / "old-1.0.bin", "old");
  put(dir_ / "flash" / ".old-2.0.bin.loading", "partial");  // a partial upload is not shown

  // Mixes LF and CR LF line ends. The size of startup-config counts its newline: 11 characters and
  // LF make 12.
  EXPECT_EQ(run("show version\nshow config\r\nshow flash\n"),
            "OK 1\nsimdevice R1 version 1.0\n"
            "OK 2\narchive/\nstartup-config 12\n"
            "OK 1\nold-1.0.bin 3\n");
  // Five lines but four replies: the line of blanks is skipped without an answer.
  EXPECT_EQ(run("erase config\n  \nerase flash\nshow config\nshow flash\n"),
            "OK 0\nOK 0\nOK 0\nOK 0\n");
  EXPECT_TRUE(fs::is_empty(dir_ / "config"));
  // Also shows that erasing removes the partial upload that the listing left out.
  EXPECT_TRUE(fs::is_empty(dir_ / "flash"));
  EXPECT_FALSE(finished());
}

TEST_F(CommandSessionTest, LoadsImagesFedInAnyPiecesAndVerifiesThem) {
  // Pieces of 1 byte split everything, pieces of 7 cut across commands and image data, and 4096
  // delivers the whole input in one call.
  for (size_t piece : {1, 7, 4096}) {
    SCOPED_TRACE(piece);
    // Nothing separates the image from the next command: the byte after the 11th starts a new
    // line. The empty image has to be answered without waiting for any data.
    std::string input = std::string("load image a.bin 11\r\nhello worldload image empty 0\n") +
                        "verify image a.bin " + kHelloDigest + "\nverify image a.bin 11\n" +
                        "verify image empty 0\nshow flash\n";
    EXPECT_EQ(run(input, piece), std::string("OK 1\na.bin 11\nOK 1\nempty 0\n") +
                                     "OK 1\nverified a.bin sha256 " + kHelloDigest + "\n" +
                                     "OK 1\nverified a.bin size 11\n" +
                                     "OK 1\nverified empty size 0\n" + "OK 2\na.bin 11\nempty 0\n");
    EXPECT_EQ(read_file(dir_ / "flash" / "a.bin"), "hello world");
  }
  // A second load replaces the image.
  EXPECT_EQ(run("load image a.bin 2\nhi"), "OK 1\na.bin 2\n");
  // The new image is shorter than the old one, so leftover bytes of "hello world" would show here.
  EXPECT_EQ(read_file(dir_ / "flash" / "a.bin"), "hi");
}

TEST_F(CommandSessionTest, RefusesImageNamesThatLeaveFlashAndDropsTheirBytes) {
  // The directory exists, so "sub/inner" can only be refused for its name and not for a missing
  // parent.
  fs::create_directories(dir_ / "flash" / "sub");
  for (const char* name : {"../escape", "sub/inner", ".hidden", "..", ".", "a..b"}) {
    SCOPED_TRACE(name);
    // The bytes after a refused load are data, never commands.
    std::string reply = run(fmt::format("load image {} 12\nerase config", name));
    EXPECT_TRUE(reply.starts_with("ERROR an image name cannot")) << reply;
    // The only newline is the last character, so there was exactly one reply. The text "erase
    // config" is the 12 announced bytes and would have added an "OK 0" if run as a command.
    EXPECT_EQ(reply.find('\n'), reply.size() - 1) << reply;
    reply = run(fmt::format("verify image {} 0\n", name));
    EXPECT_TRUE(reply.starts_with("ERROR an image name cannot")) << reply;
  }
  // Where "../escape" would have landed, seen from flash/.
  EXPECT_FALSE(fs::exists(dir_ / "escape"));
  EXPECT_FALSE(fs::exists(dir_ / "flash" / "sub" / "inner"));
  EXPECT_FALSE(fs::exists(dir_ / "flash" / ".hidden"));
  // After all the refusals the same session still reads commands at the right place.
  EXPECT_EQ(run("show version\n"), "OK 1\nsimdevice R1 version 1.0\n");
}

TEST_F(CommandSessionTest, VerificationSaysWhatDiffers) {
  put(dir_ / "flash" / "a.bin", "hello world");
  // The cases cover a missing image, a wrong size, a wrong digest, an argument that is neither
  // digest nor count, and a missing argument. The digest of 64 'A' is quoted in lower case in the
  // reply.
  struct Case {
    std::string command, reply;
  } cases[] = {
      {"verify image missing.bin 3", "ERROR no image missing.bin in flash\n"},
      {"verify image a.bin 12", "ERROR image a.bin failed verification: 11 bytes, expected 12\n"},
      {std::string("verify image a.bin ") + std::string(64, 'A'),
       std::string("ERROR image a.bin failed verification: sha256 ") + kHelloDigest +
           ", expected " + std::string(64, 'a') + "\n"},
      {"verify image a.bin 12ab", "ERROR expected a SHA-256 digest or a byte count, got '12ab'\n"},
      {"verify image a.bin", "ERROR usage: verify image <name> <sha256 or byte count>\n"},
  };
  // All cases share one session, so each also shows that the failure before it did not end the
  // session.
  for (const auto& c : cases) EXPECT_EQ(run(c.command + "\n"), c.reply) << c.command;
  // Upper-case digits are the same digest.
  std::string upper = kHelloDigest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(run("verify image a.bin " + upper + "\n"),
            std::string("OK 1\nverified a.bin sha256 ") + kHelloDigest + "\n");
}

TEST_F(CommandSessionTest, UnknownCommandsAreRefusedAndQuitEndsTheSession) {
  // A lone first word and a surplus third word are both unknown commands, while a tab separates
  // words as well as a space does.
  EXPECT_EQ(run("reboot now\nshow\nerase flash extra\nshow\tversion\n"),
            "ERROR unknown command 'reboot now'\nERROR unknown command 'show'\n"
            "ERROR unknown command 'erase flash extra'\nOK 1\nsimdevice R1 version 1.0\n");
  // The erase arrives in the same piece as quit and gets no reply, as the session stops reading at
  // once.
  EXPECT_EQ(run("quit\nerase config\n"), "OK 0\n");
  EXPECT_TRUE(finished());
}

TEST_F(CommandSessionTest, InputThatCannotBeFollowedEndsTheSession) {
  // One byte over the limit and without a newline: the refusal must not wait for the line to end.
  const std::string too_long(kLongestLine + 1, 'x');
  struct Case {
    std::string input, reply;
  } cases[] = {
      {"load image a.bin ten\nshow version\n", "ERROR usage: load image <name> <size>\n"},
      {"load a.bin 3\nabc", "ERROR usage: load image <name> <size>\n"},
      {"load image a.bin 1073741825\n",
       "ERROR image of 1073741825 bytes is larger than the flash takes (1073741824 bytes)\n"},
      {too_long, "ERROR command line longer than 4096 bytes\n"},
  };
  for (const auto& c : cases) {
    // Every case finishes its session, so each needs a new one. Text after the refused command,
    // such as "show version", must not add a reply.
    CommandSession session(state_);
    session.feed(c.input);
    EXPECT_EQ(session.output(), c.reply) << c.input.substr(0, 40);
    EXPECT_TRUE(session.finished());
  }
  // None of the refused loads may leave a file behind, not even a partial one.
  EXPECT_TRUE(fs::is_empty(dir_ / "flash"));
}

TEST_F(CommandSessionTest, APartialImageGoesWithItsSession) {
  put(dir_ / "flash" / "a.bin", "kept");
  {
    CommandSession session(state_);
    session.feed("load image a.bin 10\nhalf");
    // Only 4 of the 10 announced bytes have arrived, so no answer is due yet.
    EXPECT_EQ(session.output(), "");
  }
  EXPECT_EQ(run("show flash\n"), "OK 1\na.bin 4\n");
  // Counts the directory entries themselves, since "show flash" would not list a leftover partial
  // file. Only the earlier image remains, with its 4 bytes.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "flash"), fs::directory_iterator()), 1);
}

// Corruption changes the content but keeps the length: the check by digest fails while the check
// by byte count still passes.
TEST(DeviceStateTest, CorruptImagesFailVerification) {
  varnit::TemporaryDirectory tmp("simdevice_session");
  DeviceState state("R9", tmp.name(), {.corrupt_images = true});
  CommandSession session(state);
  session.feed(std::string("load image a.bin 11\nhello world") + "verify image a.bin " +
               kHelloDigest + "\nverify image a.bin 11\n");
  std::string replies = session.output();
  // Only the start and the end of the replies are compared, because the digest of the damaged
  // content between them is not fixed here.
  EXPECT_TRUE(replies.starts_with("OK 1\na.bin 11\nERROR image a.bin failed verification: sha256 "))
      << replies;
  EXPECT_TRUE(replies.ends_with("OK 1\nverified a.bin size 11\n")) << replies;
  EXPECT_NE(sha256_of_file(fs::path(tmp.name()) / "flash" / "a.bin"), kHelloDigest);
}

}  // namespace
}  // namespace simdevice
