#include "varnit/report/record_channel.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <csignal>

#include "varnit/core/error.h"
#include "varnit/process/fork.h"
#include "varnit/process/signals.h"
#include "varnit/testing/process_test_util.h"

namespace varnit {
namespace {

using namespace std::chrono_literals;
using testing::expect_no_children_left;
using testing::reap;
using testing::signal_later;

// Bytes that differ from child to child and along the record, so a lost, repeated or misplaced
// chunk shows.
std::string pattern(int child_index, size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>((i * 31 + i / 4096 + child_index * 97) % 251);
  }
  return bytes;
}

struct Received {
  std::vector<std::string> records;
  ChannelRead last;  // the read that gave the end of the channel
};

// Reads `reader` until its end.
Received read_to_end(ChannelReader& reader) {
  Received received;
  ChannelReader* readers[] = {&reader};
  while (!reader.at_eof()) {
    ChannelRead read = std::move(drain_channels(readers, 60s).at(0));
    for (auto& record : read.records) received.records.push_back(std::move(record));
    if (read.eof) received.last = std::move(read);
  }
  return received;
}

// Forks a child that runs `body` with the writer of a new channel; returns the parent's reader.
ChannelReader fork_writer(std::function<int(ChannelWriter&)> body, ChildProcess& child) {
  auto [reader, writer] = RecordChannel::make();
  // A writer that waits for the test never outlives it, even when the test dies first.
  child = fork_child(
      [&body, &reader, &writer] {
        reader.close();
        return body(writer);
      },
      {.parent_death_signal = SIGKILL});
  writer.close();
  return std::move(reader);
}

// Forks a child that sends `sent` and ends.
ChannelReader fork_sender(const std::vector<std::string>& sent, ChildProcess& child) {
  return fork_writer(
      [&sent](ChannelWriter& writer) {
        for (const auto& record : sent) writer.send(record);
        return 0;
      },
      child);
}

using RecordChannelTest = testing::ProcessTest;

TEST_F(RecordChannelTest, RecordsOfAnySizeArriveWholeAndInOrder) {
  const std::vector<std::string> sent = {"", "a", pattern(1, 3 << 20), "tail"};
  ChildProcess child;
  ChannelReader reader = fork_sender(sent, child);
  Received received = read_to_end(reader);
  EXPECT_EQ(received.records, sent);
  EXPECT_TRUE(received.last.eof);
  EXPECT_FALSE(received.last.truncated);
  EXPECT_EQ(reader.fd(), -1);  // closed at its end
  ASSERT_TRUE(child.wait());
  EXPECT_EQ(child.exit_code(), 0);
}

TEST_F(RecordChannelTest, TwoHundredChildrenEachSendAMebibyteAtOnce) {
  constexpr int kChildren = 200;
  constexpr size_t kRecordSize = 1 << 20;
  std::vector<ChildProcess> children(kChildren);
  std::vector<ChannelReader> channels;
  for (int index = 0; index < kChildren; ++index) {
    channels.push_back(fork_writer(
        [index](ChannelWriter& writer) {
          writer.send(pattern(index, kRecordSize));
          return 0;
        },
        children[index]));
  }
  std::vector<ChannelReader*> readers;
  for (auto& channel : channels) readers.push_back(&channel);

  std::vector<int> records_from(kChildren, 0);
  while (!all_at_eof(readers)) {
    std::vector<ChannelRead> reads = drain_channels(readers, 60s);
    for (int index = 0; index < kChildren; ++index) {
      for (const auto& record : reads[index].records) {
        ++records_from[index];
        EXPECT_TRUE(record == pattern(index, kRecordSize)) << "child " << index;
      }
      EXPECT_FALSE(reads[index].truncated) << "child " << index;
    }
  }
  for (int index = 0; index < kChildren; ++index) {
    EXPECT_EQ(records_from[index], 1) << "child " << index;
    ASSERT_TRUE(children[index].wait());
    EXPECT_EQ(children[index].exit_code(), 0);
  }
}

TEST_F(RecordChannelTest, ChildThatEndsWithoutSendingGivesEndOfChannel) {
  for (bool killed : {true, false}) {
    ChildProcess child;
    ChannelReader reader = fork_writer(
        [killed](ChannelWriter&) {
          if (killed) ::pause();
          return 0;
        },
        child);
    if (killed) child.kill();
    Received received = read_to_end(reader);
    EXPECT_TRUE(received.records.empty()) << killed;
    EXPECT_TRUE(received.last.eof) << killed;
    EXPECT_FALSE(received.last.truncated) << killed;
    ASSERT_TRUE(child.wait());
    EXPECT_EQ(child.term_signal(), killed ? std::optional(SIGKILL) : std::nullopt);
  }
}

TEST_F(RecordChannelTest, ChildKilledInTheMiddleOfARecordGivesATruncatedEnd) {
  ChildProcess child;
  ChannelReader reader = fork_writer(
      [](ChannelWriter& writer) {
        std::string big = pattern(0, 16 << 20);
        writer.send("whole");
        writer.send(big);  // blocks when full: the parent stops reading
        return 0;
      },
      child);
  ChannelReader* readers[] = {&reader};
  std::vector<std::string> records;
  while (records.empty()) {
    std::vector<ChannelRead> reads = drain_channels(readers, 60s);
    records = std::move(reads.at(0).records);
  }
  pollfd more{reader.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&more, 1, 60000), 1);  // the big record has begun
  child.kill();
  Received rest = read_to_end(reader);
  EXPECT_EQ(records, std::vector<std::string>{"whole"});
  EXPECT_TRUE(rest.records.empty());
  EXPECT_TRUE(rest.last.eof);
  EXPECT_TRUE(rest.last.truncated);
  ASSERT_TRUE(child.wait());
}

TEST_F(RecordChannelTest, RestOfAnEndedWriterArrivesWholeWithoutWaiting) {
  // What an ended writer left in the channel comes out whole, however it was split between reads.
  const std::vector<std::string> sent = {"first", pattern(2, 1 << 20), "last"};
  ChildProcess child;
  ChannelReader reader = fork_sender(sent, child);
  std::vector<std::string> records;
  ChannelRead rest;
  for (bool ended = false; !ended && !reader.at_eof();) {
    pollfd input{reader.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&input, 1, 60000), 1);
    siginfo_t info{};
    ended = ::waitid(P_PID, child.pid(), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid;
    ChannelRead read = ended ? reader.read_rest() : reader.read_available();
    for (auto& record : read.records) records.push_back(std::move(record));
    if (ended) rest = std::move(read);
  }
  EXPECT_EQ(records, sent);
  EXPECT_FALSE(rest.truncated);
  EXPECT_TRUE(reader.at_eof());
  ASSERT_TRUE(child.wait());

  // A writer end still held elsewhere (a grandchild's copy) neither blocks the rest nor hides a
  // record cut short.
  auto [held, writer] = RecordChannel::make();
  writer.send("whole");
  const char cut[] = {100, 0, 0, 0, 0, 0, 0, 0, 'p', 'a', 'r', 't'};
  ASSERT_EQ(::send(writer.fd(), cut, sizeof cut, 0), static_cast<ssize_t>(sizeof cut));
  ChannelRead read = held.read_rest();
  EXPECT_EQ(read.records, std::vector<std::string>{"whole"});
  EXPECT_TRUE(read.truncated);
  EXPECT_FALSE(read.eof);
  EXPECT_TRUE(held.at_eof());
  EXPECT_EQ(held.fd(), -1);
}

TEST_F(RecordChannelTest, SendingToAClosedReaderFailsWithoutSigpipe) {
  ChildProcess child;
  ChannelReader reader = fork_writer(
      [](ChannelWriter& writer) {
        ::signal(SIGPIPE, SIG_DFL);  // a SIGPIPE would kill the child instead of the failure
        writer.send(pattern(0, 16 << 20));
        return 0;
      },
      child);
  interruptible_sleep(20ms);  // let the child fill the channel and wait
  reader.close();
  ASSERT_TRUE(child.wait());
  EXPECT_EQ(child.exit_code(), 1);  // OsError escaped the body

  auto [closed_reader, writer] = RecordChannel::make();
  closed_reader.close();
  EXPECT_THROW(writer.send("x"), OsError);
}

TEST_F(RecordChannelTest, DrainWaitsForInputOnlyAndSkipsEndedChannels) {
  auto [quiet, quiet_writer] = RecordChannel::make();
  auto [ended, ended_writer] = RecordChannel::make();
  ended_writer.close();
  ChannelReader* readers[] = {&quiet, &ended};
  std::vector<ChannelRead> reads = drain_channels(readers, 20ms);
  EXPECT_FALSE(reads[0].eof);
  EXPECT_TRUE(reads[1].eof);
  reads = drain_channels(readers, 20ms);  // nothing new: times out
  EXPECT_FALSE(reads[0].eof);
  EXPECT_TRUE(reads[0].records.empty());
  EXPECT_FALSE(reads[1].eof);  // not polled again
  quiet_writer.send("late");
  reads = drain_channels(readers, std::nullopt);
  EXPECT_EQ(reads[0].records, std::vector<std::string>{"late"});
  quiet_writer.close();
  while (!all_at_eof(readers)) drain_channels(readers, std::nullopt);
  EXPECT_TRUE(drain_channels(readers, std::nullopt)[0].records.empty());  // returns at once
}

TEST_F(RecordChannelTest, SendCutShortBySignalLeavesTheWriterRefusingMore) {
  struct Interrupted {};
  install_signal_recorder(SIGUSR1);
  set_signal_action(SIGUSR1, [](int) { throw Interrupted{}; });
  auto [reader, writer] = RecordChannel::make();
  pid_t helper = signal_later(SIGUSR1, 50ms);
  EXPECT_THROW(writer.send(pattern(0, 16 << 20)), Interrupted);  // nobody reads: it waits
  reap(helper);
  EXPECT_THROW(writer.send("x"), OsError);
}

}  // namespace
}  // namespace varnit
