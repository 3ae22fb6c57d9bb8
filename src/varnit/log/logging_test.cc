/*
 * Exercises the logger tree end to end: naming, inherited levels, propagation, exception text, the
 * fallback to standard error and off-screen records. The fixture hangs a capturing handler on the
 * root, so tests read what arrived there after a record climbed the tree. The tree is shared by
 * all tests in the process, so each test uses logger names of its own and undoes the levels and
 * handlers it set. Level names and their parsing need no tree and are tested without the fixture.
 */
#include "varnit/log/logging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "varnit/core/error.h"

namespace varnit {
namespace {

using ::testing::ElementsAre;
using Entry = CaptureHandler::Entry;

// Captures what reaches the root logger and puts the root back as it was.
class LoggingTest : public ::testing::Test {
 protected:
  // The level is saved before a test can change it. The root is where records from any logger
  // arrive while propagation is on.
  void SetUp() override {
    root_level_ = get_logger("").level();
    get_logger("").add_handler(capture_);
  }
  // The root outlives each test, so without this a later test would inherit the capture, the level
  // and the trace formatter. A null formatter restores the default trace.
  void TearDown() override {
    get_logger("").remove_handler(capture_);
    get_logger("").set_level(root_level_);
    set_trace_formatter(nullptr);
  }
  std::shared_ptr<CaptureHandler> capture_ = std::make_shared<CaptureHandler>();
  int root_level_ = kNotSet;
};

TEST_F(LoggingTest, RootIsSharedAndStartsAtWarning) {
  EXPECT_EQ(&get_logger(""), &get_logger("root"));
  EXPECT_EQ(get_logger("").name(), "root");
  // Holds only while the tests that ran before leave the root's level as they found it.
  EXPECT_EQ(root_level_, kWarning);
  EXPECT_EQ(get_logger("").parent(), nullptr);
}

TEST_F(LoggingTest, DottedNamesFormATree) {
  Logger& child = get_logger("tree.a.b");
  EXPECT_EQ(&child, &get_logger("tree.a.b"));
  ASSERT_NE(child.parent(), nullptr);
  // This lookup finds a logger that was made as a side effect of asking for "tree.a.b".
  EXPECT_EQ(child.parent(), &get_logger("tree.a"));
  EXPECT_EQ(child.parent()->parent(), &get_logger("tree"));
  EXPECT_EQ(get_logger("tree").parent(), &get_logger(""));
  EXPECT_EQ(child.name(), "tree.a.b");
}

TEST_F(LoggingTest, EffectiveLevelComesFromNearestAncestorWithALevel) {
  Logger& root = get_logger("");
  Logger& top = get_logger("lvl");
  Logger& mid = get_logger("lvl.mid");
  Logger& leaf = get_logger("lvl.mid.leaf");
  struct Case {
    int root, top, mid, leaf;
    int expected_leaf;
  };
  const Case cases[] = {
      {kWarning, kNotSet, kNotSet, kNotSet, kWarning},
      {kDebug, kNotSet, kNotSet, kNotSet, kDebug},
      {kWarning, kError, kNotSet, kNotSet, kError},
      {kWarning, kError, kInfo, kNotSet, kInfo},
      {kWarning, kError, kInfo, kCritical, kCritical},
      {kNotSet, kNotSet, kNotSet, kNotSet, kNotSet},
  };
  // All four levels are set on each turn, so no case inherits from the one before.
  for (const Case& c : cases) {
    root.set_level(c.root);
    top.set_level(c.top);
    mid.set_level(c.mid);
    leaf.set_level(c.leaf);
    EXPECT_EQ(leaf.effective_level(), c.expected_leaf)
        << c.root << " " << c.top << " " << c.mid << " " << c.leaf;
    EXPECT_TRUE(leaf.is_enabled_for(c.expected_leaf));
    // One below the level in force must fail, in the last row too, where kNotSet is 0 and -1 is
    // refused.
    EXPECT_FALSE(leaf.is_enabled_for(c.expected_leaf - 1));
  }
  // Named loggers keep their levels for the life of the process, and the fixture restores just the
  // root.
  top.set_level(kNotSet);
  mid.set_level(kNotSet);
  leaf.set_level(kNotSet);
}

TEST_F(LoggingTest, LevelSetOnParentAfterChildExistsAppliesToChild) {
  Logger& child = get_logger("late.parent.child");
  // The root's WARNING applies here, as neither "late" nor "late.parent" has a level yet.
  child.info("dropped at WARNING");
  get_logger("late").set_level(kDebug);
  child.debug("passes now");
  get_logger("late").set_level(kNotSet);
  EXPECT_THAT(capture_->messages(), ElementsAre("passes now"));
}

TEST_F(LoggingTest, RecordsPropagateToAncestorHandlers) {
  auto mid_capture = std::make_shared<CaptureHandler>();
  Logger& mid = get_logger("prop.mid");
  mid.add_handler(mid_capture);
  // The leaf lies below "prop.mid", so its record reaches both captures; "prop" lies above it, so
  // the second record goes to the root alone.
  get_logger("prop.mid.leaf").error("from leaf");
  get_logger("prop").error("from top");

  EXPECT_THAT(mid_capture->entries(), ElementsAre(Entry{kError, "prop.mid.leaf", "from leaf"}));
  EXPECT_THAT(capture_->entries(), ElementsAre(Entry{kError, "prop.mid.leaf", "from leaf"},
                                               Entry{kError, "prop", "from top"}));

  // Without propagation the record stops at the logger that has it switched off.
  mid.propagate = false;
  get_logger("prop.mid.leaf").error("stops at mid");
  mid.propagate = true;
  mid.remove_handler(mid_capture);
  EXPECT_EQ(mid_capture->messages().back(), "stops at mid");
  // The root's newest record is still the one from before propagation was switched off.
  EXPECT_EQ(capture_->messages().back(), "from top");
}

TEST_F(LoggingTest, LoggerLevelGatesBeforeHandlersAndEachHandlerHasItsOwnLevel) {
  // With the root open to DEBUG, the logger lets all of the first six records through and the
  // handler's own level alone decides what it keeps.
  get_logger("").set_level(kDebug);
  auto errors_only = std::make_shared<CaptureHandler>();
  errors_only->set_level(kError);
  Logger& logger = get_logger("gate");
  logger.add_handler(errors_only);
  logger.add_handler(errors_only);  // attached once only
  ASSERT_EQ(logger.handlers().size(), 1u);

  logger.debug("d");
  logger.info("i");
  logger.warning("w");
  logger.error("e");
  logger.critical("c");
  // 15 passes the root's DEBUG at 10 but falls short of the handler's ERROR at 40.
  logger.log(15, "between");
  // From here the logger's own WARNING takes precedence over the root's DEBUG, so the info record
  // is dropped before it reaches any handler, the root's included.
  logger.set_level(kWarning);
  logger.info("not even to root");
  logger.remove_handler(errors_only);
  logger.set_level(kNotSet);

  EXPECT_THAT(errors_only->messages(), ElementsAre("e", "c"));
  EXPECT_THAT(capture_->messages(), ElementsAre("d", "i", "w", "e", "c", "between"));
  EXPECT_EQ(capture_->entries()[5].level, 15);
}

TEST_F(LoggingTest, ExceptionLogsErrorWithTraceText) {
  get_logger("").set_level(kDebug);
  Logger& logger = get_logger("exc");
  try {
    throw InvalidValueError("bad value");
  } catch (...) {
    logger.exception("It failed.");
  }
  // With a null exception the record is the bare message, with no line feed or trace after it.
  logger.exception("No failure at hand.", nullptr);
  // The line feed at the end is stripped before logging, which is why the expected text stops at
  // "boom".
  set_trace_formatter([](std::exception_ptr e) { return "Traceback:\n  " + message_of(e) + "\n"; });
  logger.exception("Custom.", std::make_exception_ptr(std::runtime_error("boom")));

  ASSERT_EQ(capture_->entries().size(), 3u);
  const std::string& standard = capture_->entries()[0].message;
  EXPECT_THAT(standard, ::testing::StartsWith("It failed.\nTraceback (most recent call last):\n"));
  EXPECT_THAT(standard, ::testing::HasSubstr("logging_test.cc"));
  EXPECT_THAT(standard, ::testing::EndsWith("\nInvalidValueError: bad value"));
  EXPECT_THAT(
      capture_->entries(),
      ElementsAre(Entry{kError, "exc", standard}, Entry{kError, "exc", "No failure at hand."},
                  Entry{kError, "exc", "Custom.\nTraceback:\n  boom"}));
}

TEST_F(LoggingTest, WithoutAnyHandlerSeriousRecordsReachStandardError) {
  // Any handler on the way up, the fixture's capture too, would turn the fallback off. The removal
  // in TearDown then simply finds nothing to erase.
  get_logger("").remove_handler(capture_);
  Logger& logger = get_logger("lonely");
  ::testing::internal::CaptureStderr();
  logger.warning("seen");
  // Stopped by the root's WARNING before the fallback is considered.
  logger.info("not seen");
  // Passes the level check, but the fallback itself writes to standard error, so a record kept off
  // the screen is left out.
  logger.log(kError, "kept off the screen", LogReach::kOffScreen);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "seen\n");
}

// What the user is shown elsewhere, in short, goes to every handler but those on standard output
// and standard error.
TEST_F(LoggingTest, OffScreenRecordsSkipOnlyTheHandlersOnStandardOutputAndError) {
  get_logger("").set_level(kDebug);
  FILE* file_stream = std::tmpfile();
  ASSERT_NE(file_stream, nullptr);
  // These are built before the capture starts; it redirects the descriptors beneath stdout and
  // stderr, so output through the same FILE pointers is still caught.
  std::vector<std::shared_ptr<StreamHandler>> streams = {
      std::make_shared<StreamHandler>(stdout), std::make_shared<StreamHandler>(stderr),
      std::make_shared<StreamHandler>(file_stream)};
  for (const auto& handler : streams) get_logger("").add_handler(handler);
  Logger& logger = get_logger("reach");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  logger.info("everywhere");
  logger.log(kInfo, "off screen", LogReach::kOffScreen);
  logger.exception("failed off screen", std::make_exception_ptr(std::runtime_error("boom")),
                   LogReach::kOffScreen);
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  // Detached before the temporary file is closed below, so that no logger is left holding a
  // handler on a closed stream.
  for (const auto& handler : streams) get_logger("").remove_handler(handler);

  EXPECT_EQ(out, "everywhere\n");
  EXPECT_EQ(err, "everywhere\n");
  std::rewind(file_stream);
  std::string in_file;
  // `c` is an int so that EOF stays distinct from the byte 0xFF.
  for (int c; (c = std::fgetc(file_stream)) != EOF;) in_file += static_cast<char>(c);
  std::fclose(file_stream);
  // Just the start is compared, since the trace text follows the failed message.
  EXPECT_THAT(in_file, ::testing::StartsWith("everywhere\noff screen\nfailed off screen\n"));
  EXPECT_THAT(in_file, ::testing::HasSubstr("boom"));
  // The fixture's capture is tied to neither standard stream, so it receives all three records.
  ASSERT_EQ(capture_->entries().size(), 3u);
  EXPECT_EQ(capture_->entries()[1], (Entry{kInfo, "reach", "off screen"}));
}

TEST(ParseLogLevel, NamesInAnyCase) {
  struct Case {
    const char* name;
    int level;
  };
  const Case cases[] = {{"debug", kDebug},    {"INFO", kInfo},    {"Warning", kWarning},
                        {"warn", kWarning},   {"error", kError},  {"CRITICAL", kCritical},
                        {"fatal", kCritical}, {"notset", kNotSet}};
  for (const Case& c : cases) EXPECT_EQ(parse_log_level(c.name), c.level) << c.name;
  // The whole text has to match: nothing is trimmed, so " info" fails, and "10" is not read as a
  // number.
  for (const char* bad : {"verbose", "", "10", " info"}) {
    EXPECT_THROW(parse_log_level(bad), InvalidValueError) << bad;
  }
  // The message quotes the name as it was given, not the upper-cased copy used for matching.
  try {
    parse_log_level("verbose");
  } catch (const InvalidValueError& e) {
    EXPECT_STREQ(e.what(), "Unknown log level: 'verbose'");
  }
}

TEST(LevelName, StandardAndOther) {
  EXPECT_EQ(level_name(kDebug), "DEBUG");
  EXPECT_EQ(level_name(kCritical), "CRITICAL");
  EXPECT_EQ(level_name(kNotSet), "NOTSET");
  // 15 lies between DEBUG and INFO but is not rounded to either name.
  EXPECT_EQ(level_name(15), "Level 15");
}

}  // namespace
}  // namespace varnit
