/*
 * Checks format_exception against the library's own record: most expected lines are built with
 * TracebackException from the same failure, so the two are compared and little frame text is
 * pinned. chained_failure() supplies an error with a cause, which lets one value show that
 * filtering touches the outer stack and leaves the chained one alone. The predicates keep, drop,
 * record or throw, and so reveal which frames are offered and when.
 */
#include "wispen/worker/wispen_traceback.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "varnit/log/traceback.h"

namespace wispen::wispen_traceback {
namespace {

using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using varnit::FrameSummary;
using varnit::TracebackException;

// Compared as one whole element of the returned vector, so its leading and trailing newlines must
// match too.
constexpr const char* kCauseSeparator =
    "\nThe above exception was the direct cause of the following exception:\n\n";

// Kept out of line so that the inner throw has a frame of its own; if it were inlined, a test that
// finds no such name among the offered frames would prove nothing.
[[gnu::noinline]] void fail_inside() { throw varnit::MissingKeyError("'inner'"); }

// An OsError raised from a MissingKeyError (its cause), made inside a catch (its context too).
std::exception_ptr chained_failure() {
  try {
    try {
      fail_inside();
    } catch (const varnit::Error&) {
      varnit::OsError outer("outer");
      outer.with_cause(std::current_exception());
      throw outer;
    }
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

bool keep_all(const FrameSummary&) { return true; }
bool drop_all(const FrameSummary&) { return false; }

TEST(FormatExceptionTest, UnsetOrKeepAllPredicateGivesTheStandardLines) {
  std::exception_ptr value = chained_failure();
  // Four limits times two chain settings give eight combinations, each checked with the predicate
  // left out, null and keep_all.
  const std::optional<int> limits[] = {std::nullopt, 2, -1, 0};
  for (std::optional<int> limit : limits) {
    for (bool chain : {true, false}) {
      std::vector<std::string> standard = TracebackException(value, limit).format(chain);
      EXPECT_EQ(format_exception("OsError", value, nullptr, limit, chain), standard);
      // A null pointer converts to an empty std::function, so this must take the same path as the
      // default argument.
      EXPECT_EQ(format_exception("OsError", value, nullptr, limit, chain, nullptr), standard);
      EXPECT_EQ(format_exception("OsError", value, nullptr, limit, chain, keep_all), standard);
    }
  }
  EXPECT_EQ(format_exception("OsError", value, nullptr),
            varnit::format_exception_lines(value, {}, true));
}

TEST(FormatExceptionTest, DropAllLeavesOnlyTheOutermostKindButChainedFramesStay) {
  std::exception_ptr value = chained_failure();
  TracebackException standard(value);
  // With chaining the cause comes first, so its lines formatted alone are the expected prefix. The
  // outer failure then adds only its message: with all its frames dropped, its heading goes as
  // well.
  std::vector<std::string> expected = standard.cause()->format();
  ASSERT_GT(expected.size(), 2u);  // the cause keeps its heading and frames
  expected.push_back(kCauseSeparator);
  expected.push_back("OsError: outer\n");
  EXPECT_EQ(format_exception("OsError", value, nullptr, {}, true, drop_all), expected);
  EXPECT_THAT(format_exception("OsError", value, nullptr, {}, false, drop_all),
              ElementsAreArray({"OsError: outer\n"}));
}

TEST(FormatExceptionTest, EtypeIsNeverRead) {
  std::exception_ptr value = chained_failure();
  for (std::string_view etype : {"", "std::runtime_error", "NotAKind"}) {
    std::vector<std::string> lines = format_exception(etype, value, nullptr);
    EXPECT_EQ(lines, format_exception("OsError", value, nullptr));
    EXPECT_EQ(lines.back(), "OsError: outer\n");
  }
}

TEST(FormatExceptionTest, ChainFalseReportsOnlyTheFailureItself) {
  std::exception_ptr value = chained_failure();
  std::vector<std::string> lines = format_exception("OsError", value, nullptr, {}, false);
  EXPECT_EQ(lines, TracebackException(value).format(false));
  for (const std::string& line : lines) {
    EXPECT_THAT(line, ::testing::Not(HasSubstr("MissingKeyError")));
    EXPECT_NE(line, kCauseSeparator);
  }
}

TEST(FormatExceptionTest, PredicateSeesEachOutermostFrameOnceInOrderAfterLimit) {
  std::exception_ptr value = chained_failure();
  for (std::optional<int> limit : {std::optional<int>{}, std::optional<int>{2}}) {
    std::vector<FrameSummary> seen;
    format_exception("OsError", value, nullptr, limit, true, [&](const FrameSummary& frame) {
      seen.push_back(frame);
      return true;
    });
    // Equality with the limited stack covers count and order at once, and shows that `limit` is
    // applied before the predicate runs.
    EXPECT_EQ(seen, TracebackException(value, limit).stack());
  }
  // The cause's innermost frame (fail_inside) is never offered.
  std::vector<std::string> names;
  format_exception("OsError", value, nullptr, {}, true, [&](const FrameSummary& frame) {
    names.push_back(frame.name);
    return true;
  });
  for (const std::string& name : names) EXPECT_THAT(name, ::testing::Not(HasSubstr("fail_inside")));
}

TEST(FormatExceptionTest, KeptFramesStayInOrder) {
  std::exception_ptr value = chained_failure();
  auto in_this_file = [](const FrameSummary& frame) {
    return frame.filename.ends_with("wispen_traceback_test.cc");
  };
  TracebackException standard(value);
  std::vector<std::string> expected{"Traceback (most recent call last):\n"};
  for (const FrameSummary& frame : standard.stack()) {
    if (in_this_file(frame)) expected.push_back(varnit::format_frame(frame));
  }
  // Three is the heading plus those two frames; fewer would mean the filter matched too little to
  // say anything about order.
  ASSERT_GE(expected.size(), 3u);  // the test body and chained_failure at least
  expected.push_back("OsError: outer\n");
  EXPECT_EQ(format_exception("OsError", value, nullptr, {}, false, in_this_file), expected);
}

TEST(FormatExceptionTest, GivenTraceStandsForTheValuesStack) {
  varnit::RawStack here = varnit::RawStack::capture();
  std::exception_ptr value = chained_failure();
  std::vector<std::string> lines = format_exception("OsError", value, &here, {}, false);
  ASSERT_GE(lines.size(), 2u);
  // Frames run from outermost to innermost and the message comes last, so the element before it is
  // the innermost frame of `here`: this test's body, where the stack was captured, and not
  // chained_failure().
  EXPECT_THAT(lines[lines.size() - 2], HasSubstr("GivenTraceStandsForTheValuesStack"));
  EXPECT_EQ(lines, TracebackException(value, {}, &here).format(false));
}

TEST(FormatExceptionTest, FailuresPropagateAndEmptyStacksNeverCallThePredicate) {
  std::exception_ptr value = chained_failure();
  // The return type is spelled out because a body that only throws would deduce void, which does
  // not convert to FramePredicate.
  auto throwing = [](const FrameSummary&) -> bool { throw std::runtime_error("predicate"); };
  EXPECT_THROW(format_exception("OsError", value, nullptr, {}, true, throwing), std::runtime_error);
  EXPECT_THROW(format_exception("OsError", nullptr, nullptr), varnit::InvalidValueError);

  // Never thrown, so it has no frames: the filter loop runs zero times and even a throwing
  // predicate does no harm.
  std::exception_ptr frameless = std::make_exception_ptr(std::runtime_error("boom"));
  EXPECT_THAT(format_exception("std::runtime_error", frameless, nullptr, {}, true, throwing),
              ElementsAreArray({"std::runtime_error: boom\n"}));
  // A limit of 0 empties the outer stack before filtering, so the predicate that threw above is
  // not called for the same failure.
  EXPECT_THAT(format_exception("OsError", value, nullptr, 0, true, throwing).back(),
              EndsWith("OsError: outer\n"));
}

}  // namespace
}  // namespace wispen::wispen_traceback
