/*
 * Drives the bring-up base through a recording subclass, covering log-level derivation, the
 * abstract operations, enter and exit, and the with_bringup guard. The subclass answers the
 * questions the base asks (logical devices, bring-up settings) from plain fields and notes each
 * launch, teardown and level it receives, so a test sets fields, runs one inherited operation and
 * compares the notes. The fixture captures the bases' log and restores process-wide state after
 * each test, which lets tests change logger levels and class attributes freely.
 */
#include "wispen/bringup_bases/bringup_base.h"

#include <gtest/gtest.h>

#include "varnit/core/repr.h"
#include "varnit/process/event_loop.h"
#include "wispen/bringup_bases/bringup_scope.h"
#include "wispen/bringup_bases/bringup_test_support.h"

namespace wispen {
namespace {

using varnit::Value;

// Records what the guard operations call; its logical devices and bring-up settings are its own,
// as the broker's proxy answers with the worker's.
class RecordingBringUp : public BringUpBase {
 public:
  void launch_topology() override {
    // Recorded before the possible throw, so a failed launch still shows up in calls.
    calls.push_back("launch");
    if (fail_launch) throw varnit::InvalidValueError("launch failed");
  }
  void tear_down_topology() override {
    calls.push_back("teardown");
    if (fail_teardown) throw varnit::InvalidValueError("teardown failed");
  }
  void _set_log_level(int level) override { levels.push_back(level); }
  Value logical_devices() const override { return devices; }
  Value bringup_clean_config() const override { return settings; }

  // One device by default, so enter and exit do launch and tear down unless a test empties the
  // list.
  Value devices = Value::list({"R1"});
  Value settings;
  bool fail_launch = false;
  bool fail_teardown = false;
  std::vector<std::string> calls;
  std::vector<int> levels;
};

using BringUpBaseTest = test_support::BringUpTest;

TEST_F(BringUpBaseTest, LevelDerivation) {
  struct Case {
    Value explicit_level;
    Value settings;
    int level;
    bool not_found_message;
  };
  // A non-empty explicit text wins even when it names no level: "verbose" gives INFO, not the
  // configured "error". None, "" and false fall through to the settings, where case is ignored
  // ("Warning" gives WARNING). The not-found message depends on the settings lacking a log_level
  // entry: a missing, empty or non-map value logs it, while an entry of "" or "bogus" silently
  // gives INFO.
  const Case cases[] = {
      {"DEBUG", Value::map({{"log_level", "error"}}), varnit::kDebug, false},
      {"verbose", Value::map({{"log_level", "error"}}), varnit::kInfo, false},
      {Value(), Value::map({{"log_level", "Warning"}}), varnit::kWarning, false},
      {"", Value::map({{"log_level", "critical"}}), varnit::kCritical, false},
      {false, Value::map({{"log_level", "error"}}), varnit::kError, false},
      {Value(), Value(), varnit::kInfo, true},
      {Value(), Value::map(), varnit::kInfo, true},
      {Value(), Value::list({"log_level"}), varnit::kInfo, true},
      {Value(), Value::map({{"log_level", ""}}), varnit::kInfo, false},
      {Value(), Value::map({{"log_level", "bogus"}}), varnit::kInfo, false},
      {Value(10), Value(), varnit::kInfo, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(varnit::repr(c.explicit_level) + " / " + varnit::repr(c.settings));
    RecordingBringUp bringup;
    bringup.bringup_log_level = c.explicit_level;
    bringup.settings = c.settings;
    // The not-found message is logged at DEBUG and would be dropped at a higher level. Clearing is
    // needed because all cases share one capture handler.
    log_debug();
    clear_log();
    bringup._derive_and_set_log_level();
    EXPECT_EQ(bringup.levels, std::vector<int>{c.level});
    // The event loop's logger gets INFO only for a derived DEBUG and WARNING otherwise, even when
    // the derived level is CRITICAL.
    EXPECT_EQ(varnit::get_logger(varnit::kEventLoopLogger).level(),
              c.level == varnit::kDebug ? varnit::kInfo : varnit::kWarning);
    std::vector<std::string> expected_log;
    if (c.not_found_message) {
      expected_log.push_back("DEBUG Did not find bringup/log_level in clean configuration.");
    }
    EXPECT_EQ(log(), expected_log);
  }
}

TEST_F(BringUpBaseTest, AConfiguredLevelThatIsNoTextFails) {
  RecordingBringUp bringup;
  // The number 10 throws here, although the table above shows an explicit 10 being tolerated. The
  // throw comes before _set_log_level, so levels stays empty.
  bringup.settings = Value::map({{"log_level", 10}});
  EXPECT_THROW(bringup._derive_and_set_log_level(), varnit::MissingAttributeError);
  EXPECT_TRUE(bringup.levels.empty());
}

TEST_F(BringUpBaseTest, AbstractOperationsFailWithoutMessage) {
  BringUpBase base;
  // The unary plus turns each lambda into a plain function pointer; without it the four lambdas
  // have different types and the braced list cannot be deduced.
  for (auto call : {+[](BringUpBase& b) { b.launch_topology(); },
                    +[](BringUpBase& b) { b.tear_down_topology(); },
                    +[](BringUpBase& b) { b._set_log_level(10); },
                    +[](BringUpBase& b) { b._derive_and_set_log_level(); }}) {
    try {
      call(base);
      ADD_FAILURE() << "an abstract operation returned";
    } catch (const varnit::NotImplementedError& e) {
      EXPECT_STREQ(e.what(), "");
    }
  }
}

TEST_F(BringUpBaseTest, EnterAndExitLaunchAndTearDownOnlyWithLogicalDevices) {
  log_debug();
  RecordingBringUp with_devices;
  EXPECT_EQ(&with_devices.enter(), &with_devices);
  EXPECT_TRUE(with_devices.called_as_context_mgr);
  EXPECT_FALSE(with_devices.exit(nullptr));
  EXPECT_EQ(with_devices.calls, (std::vector<std::string>{"launch", "teardown"}));

  RecordingBringUp without;
  without.devices = Value::list();
  without.enter();
  EXPECT_FALSE(without.exit(nullptr));
  EXPECT_TRUE(without.called_as_context_mgr);
  EXPECT_TRUE(without.calls.empty());
  // Both objects log both lines, because the messages do not depend on whether there are devices
  // to launch.
  EXPECT_EQ(log(varnit::kInfo),
            (std::vector<std::string>{
                "INFO Launching dynamic topology ...", "INFO Tearing down dynamic topology ...",
                "INFO Launching dynamic topology ...", "INFO Tearing down dynamic topology ..."}));
}

TEST_F(BringUpBaseTest, ClassLevelLogicalDevicesAreSeenByEveryObject) {
  // This changes state shared by the whole process; the fixture puts it back when the test ends.
  BringUpBase::class_attributes().logical_devices = Value::list({"R1"});
  BringUpBase first;
  BringUpBase second;
  EXPECT_EQ(first.logical_devices(), Value::list({"R1"}));
  // Comparing addresses shows that both objects refer to one list, which equal copies would not.
  EXPECT_EQ(&first.logical_devices().as_list(), &second.logical_devices().as_list());
  EXPECT_TRUE(first.output_clean_config().is_none());
}

TEST_F(BringUpBaseTest, ScopedGuardExitsOnBothPaths) {
  RecordingBringUp bringup;
  with_bringup(bringup, [](BringUpBase& b) { EXPECT_TRUE(b.called_as_context_mgr); });
  EXPECT_EQ(bringup.calls, (std::vector<std::string>{"launch", "teardown"}));

  RecordingBringUp failing_body;
  EXPECT_THROW(
      with_bringup(failing_body, [](BringUpBase&) { throw varnit::IndexError("body failed"); }),
      varnit::IndexError);
  EXPECT_EQ(failing_body.calls, (std::vector<std::string>{"launch", "teardown"}));

  RecordingBringUp failing_launch;
  failing_launch.fail_launch = true;
  bool body_ran = false;
  EXPECT_THROW(with_bringup(failing_launch, [&](BringUpBase&) { body_ran = true; }),
               varnit::InvalidValueError);
  EXPECT_FALSE(body_ran);
  // There is no "teardown" because with_bringup enters the object outside its try block, so a
  // failed launch never reaches exit.
  EXPECT_EQ(failing_launch.calls, std::vector<std::string>{"launch"});
}

TEST_F(BringUpBaseTest, AFailingExitReplacesTheBodysFailureWhichBecomesItsContext) {
  RecordingBringUp bringup;
  bringup.fail_teardown = true;
  try {
    with_bringup(bringup, [](BringUpBase&) { throw varnit::IndexError("body failed"); });
    FAIL() << "no failure";
  } catch (const varnit::InvalidValueError& e) {
    EXPECT_STREQ(e.what(), "teardown failed");
    // Fatal on purpose: the next line reads the context and needs it to be present.
    ASSERT_TRUE(e.context());
    EXPECT_EQ(varnit::message_of(e.context()), "body failed");
  }

  // An exit that raises the very failure it was handed does not become its own context.
  class ReRaising : public RecordingBringUp {
   public:
    bool exit(std::exception_ptr failure) override {
      // Rethrowing the same exception_ptr lets with_bringup recognise the body's own failure and
      // skip set_context, which would otherwise make the error its own context.
      if (failure) std::rethrow_exception(failure);
      return false;
    }
  } re_raising;
  try {
    with_bringup(re_raising, [](BringUpBase&) { throw varnit::IndexError("body failed"); });
    FAIL() << "no failure";
  } catch (const varnit::IndexError& e) {
    EXPECT_FALSE(e.context());
  }
}

}  // namespace
}  // namespace wispen
