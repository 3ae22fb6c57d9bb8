/*
 * Checks how failures link to one another and keep their type: context picked up automatically,
 * cause set by hand, and matching by kind through an exception_ptr.
 */
#include "varnit/core/error.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace varnit {
namespace {

TEST(ErrorTest, ContextIsTheFailureBeingHandled) {
  try {
    try {
      throw MissingKeyError("'a'");
    } catch (const Error&) {
      // Constructed while the MissingKeyError is still being handled, which is what makes that one
      // its context.
      throw InvalidValueError("outer");
    }
  } catch (const InvalidValueError& e) {
    EXPECT_EQ(kind_name(e.context()), "MissingKeyError");
    EXPECT_EQ(message_of(e.context()), "'a'");
    EXPECT_EQ(e.cause(), nullptr);
    EXPECT_FALSE(e.stack().frames.empty());
  }
}

TEST(ErrorTest, CauseSuppressesContextAndKindsNameThemselves) {
  auto cause = std::make_exception_ptr(std::runtime_error("boom"));
  // Copies only the Error part of the OsError, which is enough here because cause and
  // suppress_context live in the base.
  Error e = OsError("x");
  e.with_cause(cause);
  EXPECT_TRUE(e.suppress_context());
  EXPECT_EQ(message_of(e.cause()), "boom");
  EXPECT_EQ(kind_name(e.cause()), "std::runtime_error");
  EXPECT_EQ(kind_name(std::make_exception_ptr(ConnectionRefusedError("r"))),
            "ConnectionRefusedError");
  EXPECT_EQ(kind_name(std::make_exception_ptr(KeyboardInterrupt{})), "KeyboardInterrupt");
}

}  // namespace
}  // namespace varnit

namespace varnit {
namespace {

TEST(ErrorTest, ThrowingWithCauseKeepsTheKind) {
  auto cause = std::make_exception_ptr(MissingKeyError("'k'"));
  try {
    // A throw expression copies by static type. Were with_cause to return Error&, a plain Error
    // would be thrown, the handler below would not match, and the test would reach ADD_FAILURE.
    throw InvalidValueError("bad").with_cause(cause);
  } catch (const InvalidValueError& e) {
    EXPECT_STREQ(e.kind(), "InvalidValueError");
    EXPECT_EQ(kind_name(e.cause()), "MissingKeyError");
    return;
  } catch (...) {
  }
  ADD_FAILURE() << "the kind was lost";
}

TEST(ErrorTest, FailureIsMatchesTheTypeAndItsDerivedKindsOnly) {
  EXPECT_TRUE(failure_is<MissingKeyError>(std::make_exception_ptr(MissingKeyError("'k'"))));
  EXPECT_TRUE(failure_is<Error>(std::make_exception_ptr(MissingKeyError("'k'"))));
  EXPECT_FALSE(failure_is<MissingKeyError>(std::make_exception_ptr(InvalidValueError("bad"))));
  // A std::runtime_error is a std::exception but not an Error, so the match fails.
  EXPECT_FALSE(failure_is<Error>(std::make_exception_ptr(std::runtime_error("plain"))));
  EXPECT_FALSE(failure_is<Error>(nullptr));
}

}  // namespace
}  // namespace varnit
