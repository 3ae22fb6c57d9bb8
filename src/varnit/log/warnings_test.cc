/*
 * Drives the warning channel through its public functions and observes both outlets: captured
 * standard error and a handler attached to the warnings logger. The fixture attaches that handler
 * before each test and undoes all settings afterwards, because the logger and the settings outlive
 * a single test.
 */
#include "varnit/log/warnings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "varnit/core/error.h"
#include "varnit/log/logging.h"

namespace varnit {
namespace {

using ::testing::ElementsAre;
using Entry = CaptureHandler::Entry;
using Category = WarningCategory;

class WarningsTest : public ::testing::Test {
 protected:
  void SetUp() override { get_logger(kWarningsLoggerName).add_handler(capture_); }
  void TearDown() override {
    get_logger(kWarningsLoggerName).remove_handler(capture_);
    // Without this, a test that turned on logging or added a pattern would change what the next
    // one sees.
    reset_warning_settings();
  }
  std::shared_ptr<CaptureHandler> capture_ = std::make_shared<CaptureHandler>();
};

TEST_F(WarningsTest, ShownOnStandardErrorUntilSentToTheLog) {
  ::testing::internal::CaptureStderr();
  warn("Device 'R1' is missing a cleaner definition");
  warn("Could not load x", Category::kImportWarning);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "UserWarning: Device 'R1' is missing a cleaner definition\n"
            "ImportWarning: Could not load x\n");
  // The handler is attached from the start, so an empty list shows that nothing reached the logger
  // as well as standard error.
  EXPECT_TRUE(capture_->entries().empty());

  enable_warnings_to_log();
  ::testing::internal::CaptureStderr();
  warn("Ignoring received 15 signal -- shutting down already", Category::kRuntimeWarning);
  warn("plain");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_THAT(capture_->entries(),
              ElementsAre(Entry{kWarning, "varnit.warnings",
                                "RuntimeWarning: Ignoring received 15 signal -- shutting down "
                                "already"},
                          Entry{kWarning, "varnit.warnings", "UserWarning: plain"}));
}

TEST_F(WarningsTest, DeprecationShownOnlyForModulesMatchingAFilterFromTheirStart) {
  // Sends warnings to the capture handler, where shown ones can be counted.
  enable_warnings_to_log();
  warn("before any filter", Category::kDeprecationWarning, "varnit.wispen.x");
  // Both alternatives require a dot after the package name. "varnit.wispen.wispen_main" matches,
  // while "varnitx.y" fails at the "x".
  enable_deprecation_warnings(R"((varnit\..*|morphnet\..*))");
  struct Case {
    const char* module;
    bool shown;
  };
  const Case cases[] = {
      {"varnit.wispen.wispen_main", true},
      {"morphnet.core", true},
      {"varnit", false},          // the dot is literal and required
      {"varnitx.y", false},       // not below varnit
      {"other.varnit.y", false},  // must match from the start
      {"", false},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty list, so the count is 1 or 0 and owes nothing to earlier
    // cases.
    capture_->clear();
    warn("old option", Category::kDeprecationWarning, c.module);
    EXPECT_EQ(capture_->entries().size(), c.shown ? 1u : 0u) << c.module;
  }
  // The last case has an empty module name and is dropped, so nothing is left over before the next
  // warning.
  EXPECT_EQ(capture_->messages().size(), 0u);
  warn("old option", Category::kDeprecationWarning, "morphnet.a");
  EXPECT_THAT(capture_->messages(), ElementsAre("DeprecationWarning: old option"));

  // A second filter adds to the first.
  enable_deprecation_warnings("wispen$");
  capture_->clear();
  // "wispen" can match only the new pattern and "varnit.lib" only the old one, so two entries
  // prove that both are active.
  warn("top", Category::kDeprecationWarning, "wispen");
  warn("lib", Category::kDeprecationWarning, "varnit.lib");
  EXPECT_EQ(capture_->entries().size(), 2u);
}

TEST_F(WarningsTest, BadFilterPatternIsRejectedNamingIt) {
  try {
    enable_deprecation_warnings("(varnit");
    // Reached only if the unbalanced parenthesis compiled. FAIL returns from the test and does not
    // throw into the handler below.
    FAIL() << "accepted";
  } catch (const InvalidValueError& e) {
    // The pattern is expected in quotes within the message, so a user can tell which setting to
    // correct.
    EXPECT_THAT(e.what(), ::testing::HasSubstr("'(varnit'"));
  }
}

TEST(WarningCategory, Names) {
  EXPECT_EQ(category_name(Category::kUserWarning), "UserWarning");
  EXPECT_EQ(category_name(Category::kDeprecationWarning), "DeprecationWarning");
  EXPECT_EQ(category_name(Category::kImportWarning), "ImportWarning");
  EXPECT_EQ(category_name(Category::kRuntimeWarning), "RuntimeWarning");
}

}  // namespace
}  // namespace varnit
