/*
 * Checks how a SignalError names its signal, and that it survives being caught as its base class
 * with its stack and trace line intact.
 */
#include "wispen/topology_signals/signal_error.h"

#include <gtest/gtest.h>

#include <csignal>

#include "varnit/log/traceback.h"

namespace wispen::topology_signals {
namespace {

TEST(SignalError, NamesTheSignalOrElseItsNumber) {
  struct Case {
    int signum;
    std::string signame;
  };
  // Only the two ends of the real-time range have names, so SIGRTMIN + 1 falls back to its number,
  // as do 100, 0 and a negative value.
  const Case cases[] = {
      {SIGSEGV, "SIGSEGV"},
      {SIGINT, "SIGINT"},
      {SIGTERM, "SIGTERM"},
      {SIGABRT, "SIGABRT"},
      {SIGRTMIN, "SIGRTMIN"},
      {SIGRTMAX, "SIGRTMAX"},
      {SIGRTMIN + 1, std::to_string(SIGRTMIN + 1)},
      {100, "100"},
      {0, "0"},
      {-3, "-3"},
  };
  for (const Case& c : cases) {
    SignalError error(c.signum, std::nullopt);
    EXPECT_EQ(error.signum(), c.signum);
    EXPECT_EQ(error.signame(), c.signame);
    EXPECT_EQ(get_signame(c.signum), c.signame);
    EXPECT_EQ(error.message(), "SIGNAL RECEIVED: " + c.signame);
    EXPECT_STREQ(error.what(), error.message().c_str());
    EXPECT_FALSE(error.frame().has_value());
  }
}

TEST(SignalError, IsAnErrorWhoseTraceEndsInItsKindAndMessage) {
  auto frame = varnit::RawStack::capture();
  std::exception_ptr failure;
  try {
    throw SignalError(100, frame);
  } catch (const varnit::Error& error) {
    failure = std::current_exception();
    // Caught by reference to the base, the object is still the full SignalError, so the cast
    // succeeds and the captured frames compare equal.
    EXPECT_EQ(dynamic_cast<const SignalError&>(error).frame()->frames, frame.frames);
  }
  std::vector<std::string> lines = varnit::format_exception_lines(failure);
  EXPECT_EQ(lines.back(), "SignalError: SIGNAL RECEIVED: 100\n");
}

}  // namespace
}  // namespace wispen::topology_signals
