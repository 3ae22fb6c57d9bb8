#include "varnit/yaml/input_files.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "varnit/core/error.h"
#include "varnit/core/unique_fd.h"
#include "varnit/log/log_handlers.h"
#include "varnit/log/logging.h"
#include "varnit/testing/log_test_support.h"
#include "varnit/testing/process_test_util.h"
#include "varnit/yaml/yaml.h"

namespace varnit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

const std::string kDocument = "devices:\n  R1:\n    os: ios\n";

// The kinds of file an input option may name.
enum class Kind {
  kPlain,
  kEmpty,
  kPipe,
  kSlowPipe,       // a writer that gives its content in pieces, pausing between them
  kPipePastBound,  // a writer without end
  kFifoNobodyWrites,
  kDeviceWithoutEnd,
  kPlainPastBound,
  kDevNull,
  kDirectory,
  kSocket,
};

// What reading a kind gives: its content, a refusal naming the file, or a wait ended by an
// interrupt.
enum class Outcome { kLoads, kRefused, kInterrupted };

struct SourceCase {
  Kind kind;
  const char* name;
  Outcome outcome;
  std::string content = "";  // what it loads
  const char* refusal = "";  // what the refusal says besides the file's name
};

const SourceCase kSources[] = {
    {Kind::kPlain, "plain", Outcome::kLoads, kDocument},
    {Kind::kEmpty, "empty", Outcome::kLoads, ""},
    {Kind::kPipe, "pipe", Outcome::kLoads, kDocument},
    {Kind::kSlowPipe, "slow_pipe", Outcome::kLoads, kDocument + kDocument + kDocument},
    {Kind::kPipePastBound, "pipe_past_bound", Outcome::kRefused, "",
     "holds more than 64 MiB (67108864 bytes), the most an input file may hold"},
    {Kind::kFifoNobodyWrites, "fifo_nobody_writes", Outcome::kInterrupted},
    {Kind::kDeviceWithoutEnd, "device_without_end", Outcome::kRefused, "",
     "holds more than 64 MiB (67108864 bytes), the most an input file may hold"},
    {Kind::kPlainPastBound, "plain_past_bound", Outcome::kRefused, "",
     "holds more than 64 MiB (67108864 bytes), the most an input file may hold"},
    {Kind::kDevNull, "dev_null", Outcome::kLoads, ""},
    {Kind::kDirectory, "directory", Outcome::kRefused, "", "Is a directory"},
    {Kind::kSocket, "socket", Outcome::kRefused, "", "No such device or address"},
};

class InputSourceTest : public testing::ProcessTest,
                        public ::testing::WithParamInterface<std::tuple<SourceCase, bool>> {
 protected:
  void TearDown() override {
    if (writer_ > 0) {
      ::kill(writer_, SIGKILL);
      testing::reap(writer_);
    }
    testing::ProcessTest::TearDown();
  }

  // A pipe whose writer, a child, runs `write` on its end; the path names the read end.
  std::string pipe_written_by(void (*write)(int fd)) {
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    read_end_.reset(ends[0]);
    writer_ = ::fork();
    if (writer_ == 0) {
      ::close(ends[0]);
      write(ends[1]);
      ::_exit(0);
    }
    ::close(ends[1]);
    return "/dev/fd/" + std::to_string(ends[0]);
  }

  // The path of a source of `kind`, made for the test.
  std::string make(Kind kind) {
    fs::path file = dir_.path() / "source";
    switch (kind) {
      case Kind::kPlain:
        std::ofstream(file) << kDocument;
        return file;
      case Kind::kEmpty:
        std::ofstream(file).flush();
        return file;
      case Kind::kPipe:
        return pipe_written_by(
            [](int fd) { (void)!::write(fd, kDocument.data(), kDocument.size()); });
      case Kind::kSlowPipe:
        return pipe_written_by([](int fd) {
          for (int i = 0; i < 3; ++i) {
            std::this_thread::sleep_for(50ms);
            (void)!::write(fd, kDocument.data(), kDocument.size());
          }
        });
      case Kind::kPipePastBound:
        return pipe_written_by([](int fd) {
          std::string block(1 << 16, 'x');
          while (::write(fd, block.data(), block.size()) > 0) {
          }
        });
      case Kind::kFifoNobodyWrites:
        EXPECT_EQ(::mkfifo(file.c_str(), 0600), 0);
        return file;
      case Kind::kDeviceWithoutEnd:
        return "/dev/zero";
      case Kind::kPlainPastBound: {
        // Sparse: past the bound without taking the room.
        UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT, 0600));
        EXPECT_EQ(::ftruncate(fd.get(), kMaxInputFileBytes + 1), 0);
        return file;
      }
      case Kind::kDevNull:
        return "/dev/null";
      case Kind::kDirectory:
        fs::create_directory(file);
        return file;
      case Kind::kSocket: {
        socket_.reset(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string path = file.string();
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        return file;
      }
    }
    return "";
  }

  // `path`, or a symbolic link to it when the case asks for one.
  std::string named(const std::string& path, bool via_link) {
    if (!via_link) return path;
    fs::path link = dir_.path() / "link";
    fs::create_symlink(path, link);
    return link;
  }

  test_support::TempDir dir_;
  UniqueFd read_end_;
  UniqueFd socket_;
  pid_t writer_ = -1;
};

// Every kind of source, named directly or through a link: it loads its content, or is refused
// within a second naming the file as given, or waits until an interrupt ends the wait.
TEST_P(InputSourceTest, LoadsItsContentOrIsRefusedNamingTheFileOrWaitsForAnInterrupt) {
  const auto& [source, via_link] = GetParam();
  const std::string path = named(make(source.kind), via_link);
  auto start = std::chrono::steady_clock::now();
  switch (source.outcome) {
    case Outcome::kLoads:
      EXPECT_EQ(read_input_file(path), source.content);
      break;
    case Outcome::kRefused: {
      try {
        read_input_file(path);
        ADD_FAILURE() << "read " << path;
      } catch (const Error& refusal) {
        EXPECT_THAT(refusal.what(), HasSubstr("'" + path + "'"));
        EXPECT_THAT(refusal.what(), HasSubstr(source.refusal));
      }
      // At once: a bound, not a wait (loose, for a loaded machine under the sanitizers).
      EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
      break;
    }
    case Outcome::kInterrupted: {
      install_signal_recorder(SIGINT);
      pid_t helper = testing::signal_later(SIGINT, 200ms);
      EXPECT_THROW(read_input_file(path), KeyboardInterrupt);
      testing::reap(helper);
      // The wait lasted until the interrupt, not less.
      EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryKindOfSource, InputSourceTest,
                         ::testing::Combine(::testing::ValuesIn(kSources), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_via_link" : "");
                         });

class InputFilesTest : public testing::ProcessTest {
 protected:
  test_support::TempDir dir_;
};

TEST_F(InputFilesTest, ASmallerBoundRefusesAtItsFirstBytePast) {
  fs::path file = dir_.path() / "f";
  std::ofstream(file) << std::string(100, 'a');
  EXPECT_EQ(read_input_file(file, 100), std::string(100, 'a'));
  std::string refusal = "";
  try {
    read_input_file("/dev/zero", 100);
  } catch (const InvalidValueError& e) {
    refusal = e.what();
  }
  EXPECT_EQ(refusal,
            "'/dev/zero' is refused: it holds more than 0 MiB (100 bytes), the most an input file "
            "may hold");
}

TEST_F(InputFilesTest, AFifoThatStaysSilentIsNamedOnceAfterAWhile) {
  fs::path fifo = dir_.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto capture = std::make_shared<CaptureHandler>();
  get_logger("varnit.yaml").add_handler(capture);
  install_signal_recorder(SIGINT);
  pid_t helper = testing::signal_later(SIGINT, kInputWaitNoticeAfter + 300ms);
  EXPECT_THROW(read_input_file(fifo), KeyboardInterrupt);
  testing::reap(helper);
  get_logger("varnit.yaml").remove_handler(capture);
  ASSERT_EQ(capture->messages().size(), 1u);
  EXPECT_THAT(capture->messages()[0], HasSubstr("Waiting for '" + fifo.string() + "'"));
}

// A FIFO that a writer opens later is read once the writer has written and gone.
TEST_F(InputFilesTest, AFifoWrittenLaterIsReadToItsWriterEnd) {
  fs::path fifo = dir_.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  pid_t writer = ::fork();
  if (writer == 0) {
    std::this_thread::sleep_for(100ms);
    int fd = ::open(fifo.c_str(), O_WRONLY);
    (void)!::write(fd, kDocument.data(), 10);
    std::this_thread::sleep_for(50ms);
    (void)!::write(fd, kDocument.data() + 10, kDocument.size() - 10);
    ::_exit(0);
  }
  EXPECT_EQ(read_input_file(fifo), kDocument);
  testing::reap(writer);
}

// While a keeper lives a path is read once: a pipe gives its content to every load, and a file
// changed after the first read gives what was first read; without one, each read is afresh.
TEST_F(InputFilesTest, WhileAKeeperLivesEachPathIsReadOnce) {
  fs::path file = dir_.path() / "testbed.yaml";
  std::ofstream(file) << kDocument;
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  UniqueFd read_end(ends[0]);
  ASSERT_EQ(::write(ends[1], kDocument.data(), kDocument.size()),
            static_cast<ssize_t>(kDocument.size()));
  ::close(ends[1]);
  std::string pipe = "/dev/fd/" + std::to_string(ends[0]);
  {
    InputFilesReadOnce keeper;
    EXPECT_EQ(*input_file_bytes(pipe), kDocument);
    EXPECT_EQ(load_yaml_file(pipe)["devices"]["R1"]["os"].as_text(), "ios");
    EXPECT_EQ(*input_file_bytes(file), kDocument);
    std::ofstream(file) << "devices: {}\n";
    EXPECT_EQ(*input_file_bytes(file), kDocument);
  }
  EXPECT_EQ(*input_file_bytes(file), "devices: {}\n");
  EXPECT_EQ(*input_file_bytes(pipe), "");  // drained by the one read
}

}  // namespace
}  // namespace varnit
