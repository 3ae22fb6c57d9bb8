/*
 * Checks trace records and their text against failures thrown on purpose, from single exceptions
 * to chains and cycles. failure_of turns a throwing body into an exception_ptr, and the helpers
 * built on it supply one failure with an explicit cause and one with only a context. Frame checks
 * rely on throw_from_known_function, which stores the line of its own throw just before throwing,
 * so known_throw_line is meaningful only after that function has run. They also need debug
 * information and readable sources at run time.
 */
#include "varnit/log/traceback.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace varnit {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

// Spelled out again because the constants in the implementation have internal linkage. A change of
// wording there must be repeated here.
constexpr const char* kCauseSeparator =
    "\nThe above exception was the direct cause of the following exception:\n\n";
constexpr const char* kContextSeparator =
    "\nDuring handling of the above exception, another exception occurred:\n\n";

int known_throw_line = 0;

// Inlining could merge this function into its caller, and the tests look for its name as a frame
// of its own.
[[gnu::noinline]] void throw_from_known_function() {
  // The throw must stay on the very next line, or the stored number no longer matches the recorded
  // frame.
  known_throw_line = __LINE__ + 1;
  throw InvalidValueError("bad value");
}

// A kind of our own whose constructor (not the thrower) makes the failure.
class DeepKind : public InvalidValueError {
 public:
  // Runs between the thrower and the base constructor, so it could show up as the innermost frame
  // if constructors of the failure's classes were not filtered out.
  DeepKind() : InvalidValueError("deep") {}
  const char* kind() const noexcept override { return "DeepKind"; }
};

[[gnu::noinline]] void throw_deep_kind() { throw DeepKind(); }

// Runs `body` and hands back what it threw, of whatever type. When nothing is thrown the test is
// marked failed but goes on, and the caller receives null.
template <typename Body>
std::exception_ptr failure_of(Body body) {
  try {
    body();
  } catch (...) {
    return std::current_exception();
  }
  ADD_FAILURE() << "nothing was thrown";
  return nullptr;
}

// A failure with a cause (explicit), made while `handled` (its context) was being handled.
std::exception_ptr caused_failure() {
  return failure_of([] {
    try {
      throw_from_known_function();
    } catch (const Error&) {
      // Built inside the handler, while the first failure is still current, so that
      // std::current_exception() on the next line refers to it.
      OsError outer("outer");
      outer.with_cause(std::current_exception());
      throw outer;
    }
  });
}

std::exception_ptr context_failure() {
  return failure_of([] {
    try {
      throw_from_known_function();
    } catch (const Error&) {
      throw MissingKeyError("'b'");
    }
  });
}

TEST(TracebackTest, InnermostFrameIsTheThrowingFunctionInThisFile) {
  TracebackException record(failure_of(throw_from_known_function));
  // The check further down reads the second frame from the end, which needs two frames to exist.
  ASSERT_GE(record.stack().size(), 2u);
  const FrameSummary& innermost = record.stack().back();
  EXPECT_THAT(innermost.name, HasSubstr("throw_from_known_function"));
  EXPECT_THAT(innermost.filename, EndsWith("varnit/log/traceback_test.cc"));
  EXPECT_EQ(innermost.lineno, known_throw_line);
  // The source text is expected without its indentation; format_frame adds its own four blanks.
  EXPECT_EQ(innermost.line, "throw InvalidValueError(\"bad value\");");
  // The caller (the lambda in failure_of) is right outside it, in this file too.
  EXPECT_THAT(record.stack()[record.stack().size() - 2].filename, EndsWith("traceback_test.cc"));
  EXPECT_EQ(record.kind(), "InvalidValueError");
  EXPECT_EQ(record.message(), "bad value");
}

TEST(TracebackTest, FormatFollowsTheStandardForm) {
  TracebackException record(failure_of(throw_from_known_function));
  std::vector<std::string> lines = record.format();
  // One item per frame, plus the heading and the last line. A frame's source line shares the item
  // of its "File" line and adds nothing to the count.
  ASSERT_EQ(lines.size(), record.stack().size() + 2);
  EXPECT_EQ(lines.front(), "Traceback (most recent call last):\n");
  const FrameSummary& innermost = record.stack().back();
  EXPECT_EQ(lines[lines.size() - 2],
            "  File \"" + innermost.filename + "\", line " + std::to_string(known_throw_line) +
                ", in " + innermost.name + "\n    throw InvalidValueError(\"bad value\");\n");
  EXPECT_EQ(lines.back(), "InvalidValueError: bad value\n");
  EXPECT_EQ(format_frame({"f.cc", 0, "g", ""}), "  File \"f.cc\", line 0, in g\n");
}

TEST(TracebackTest, FramesWithoutSourceHaveNoSourceLine) {
  TracebackException record(failure_of(throw_from_known_function));
  for (const FrameSummary& frame : record.stack()) {
    EXPECT_FALSE(frame.name.empty());
    EXPECT_FALSE(frame.filename.empty());
    if (frame.lineno == 0) {
      EXPECT_EQ(frame.line, "") << frame.name;
    }
  }
}

TEST(TracebackTest, ConstructorsOfTheFailureKindAreNotFrames) {
  TracebackException record(failure_of(throw_deep_kind));
  ASSERT_FALSE(record.stack().empty());
  // The innermost frame left is the function holding the throw expression, not DeepKind's
  // constructor or that of a base.
  EXPECT_THAT(record.stack().back().name, HasSubstr("throw_deep_kind"));
  EXPECT_EQ(record.format().back(), "DeepKind: deep\n");
}

TEST(TracebackTest, FailuresWithoutFramesOrMessage) {
  struct Case {
    std::exception_ptr failure;
    std::vector<std::string> lines;
  };
  // The int is neither an Error nor a std::exception and so takes the catch-all path of inspect.
  // The two-line message shows that a line break inside a message does not split the item.
  const Case cases[] = {
      {std::make_exception_ptr(std::runtime_error("boom")), {"std::runtime_error: boom\n"}},
      {std::make_exception_ptr(std::logic_error("")), {"std::logic_error\n"}},
      {std::make_exception_ptr(KeyboardInterrupt{}), {"KeyboardInterrupt\n"}},
      {std::make_exception_ptr(42), {"UnknownException\n"}},
      {std::make_exception_ptr(std::runtime_error("two\nlines")),
       {"std::runtime_error: two\nlines\n"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_exception_lines(c.failure), c.lines);
    EXPECT_TRUE(TracebackException(c.failure).stack().empty());
  }
  // This failure is really thrown and may have frames, so only the last item is compared.
  EXPECT_EQ(format_exception_lines(failure_of([] { throw NotImplementedError(""); })).back(),
            "NotImplementedError\n");
}

TEST(TracebackTest, NotesFollowTheLastLine) {
  std::exception_ptr failure = failure_of([] {
    InvalidValueError error("Group G is undefined");
    error.add_note("cleaners.A is defined at clean.yaml:3:3");
    throw error;
  });
  EXPECT_EQ(format_exception_lines(failure).back(),
            "InvalidValueError: Group G is undefined\ncleaners.A is defined at clean.yaml:3:3\n");
}

TEST(TracebackTest, NullFailureIsRejected) {
  EXPECT_THROW(TracebackException(nullptr), InvalidValueError);
  EXPECT_THROW(format_exception_text(nullptr), InvalidValueError);
}

TEST(TracebackTest, CauseComesFirstThenTheSeparator) {
  std::exception_ptr failure = caused_failure();
  TracebackException record(failure);
  ASSERT_NE(record.cause(), nullptr);
  EXPECT_EQ(record.cause()->kind(), "InvalidValueError");
  EXPECT_TRUE(record.suppress_context());

  // The whole text must equal the cause's lines, one separator item and the failure's own lines,
  // in that order. Building the expectation from the two parts keeps it independent of how many
  // frames the test runner adds.
  std::vector<std::string> cause_lines = record.cause()->format();
  std::vector<std::string> own_lines = record.format(false);
  std::vector<std::string> expected = cause_lines;
  expected.push_back(kCauseSeparator);
  expected.insert(expected.end(), own_lines.begin(), own_lines.end());
  EXPECT_EQ(record.format(), expected);
  EXPECT_EQ(own_lines.back(), "OsError: outer\n");
  EXPECT_EQ(own_lines.front(), "Traceback (most recent call last):\n");

  std::string text = format_exception_text(failure);
  EXPECT_THAT(text, HasSubstr("InvalidValueError: bad value\n" + std::string(kCauseSeparator) +
                              "Traceback (most recent call last):\n"));
  EXPECT_THAT(text, EndsWith("OsError: outer\n"));
  // The cause was also the failure being handled, yet it must appear once, under the cause
  // separator only.
  EXPECT_EQ(text.find(kContextSeparator), std::string::npos);
}

TEST(TracebackTest, ContextIsShownWithItsOwnSeparator) {
  std::string text = format_exception_text(context_failure());
  EXPECT_THAT(text, HasSubstr("InvalidValueError: bad value\n" + std::string(kContextSeparator) +
                              "Traceback (most recent call last):\n"));
  EXPECT_THAT(text, EndsWith("MissingKeyError: 'b'\n"));
  EXPECT_EQ(text.find(kCauseSeparator), std::string::npos);
  // Both traces name the thrower: the inner one ends there.
  EXPECT_LT(text.find("throw_from_known_function"), text.find(kContextSeparator));
}

TEST(TracebackTest, ChainFalseShowsOnlyTheFailureItself) {
  for (std::exception_ptr failure : {caused_failure(), context_failure()}) {
    std::vector<std::string> lines = format_exception_lines(failure, {}, false);
    EXPECT_EQ(lines, TracebackException(failure).format(false));
    // "bad value" is the message of the inner failure in both chains, so its absence proves that
    // nothing chained was printed.
    for (const std::string& line : lines) EXPECT_THAT(line, Not(HasSubstr("bad value")));
  }
}

TEST(TracebackTest, SuppressedContextIsLeftOut) {
  std::exception_ptr failure = failure_of([] {
    try {
      throw_from_known_function();
    } catch (const Error&) {
      MissingKeyError outer("'c'");
      outer.with_cause(nullptr);  // raised "from nothing"
      throw outer;
    }
  });
  TracebackException record(failure);
  ASSERT_NE(record.context(), nullptr);              // still recorded...
  // With no cause and a suppressed context, asking for the chain changes nothing.
  EXPECT_EQ(record.format(), record.format(false));  // ...but not shown
}

TEST(TracebackTest, NestedStandardExceptionIsTheCause) {
  std::exception_ptr failure = failure_of([] {
    try {
      throw std::runtime_error("inner");
    } catch (...) {
      std::throw_with_nested(std::logic_error("outer"));
    }
  });
  std::string text = format_exception_text(failure);
  EXPECT_THAT(text, HasSubstr("std::runtime_error: inner\n" + std::string(kCauseSeparator)));
  // The kind is left unchecked because std::throw_with_nested throws a library-defined type
  // derived from std::logic_error and std::nested_exception, whose name differs between standard
  // libraries.
  EXPECT_THAT(text, EndsWith(": outer\n"));
}

TEST(TracebackTest, CyclesOfChainedFailuresEnd) {
  std::exception_ptr first_ptr = std::make_exception_ptr(InvalidValueError("first"));
  InvalidValueError second("second");
  second.set_context(first_ptr);
  // make_exception_ptr stores a copy, so the context has to be set on `second` before this line.
  std::exception_ptr second_ptr = std::make_exception_ptr(second);
  // Close the loop: the object behind first_ptr now names second as its context.
  try {
    std::rethrow_exception(first_ptr);
  } catch (Error& e) {
    // Caught by non-const reference in order to change the stored object itself rather than a copy
    // of it.
    e.set_context(second_ptr);
  }
  // Limit 0 removes the frames, leaving just last lines and separators. The record starts at
  // second, follows its context to first, and stops there because second is already seen.
  std::vector<std::string> lines = TracebackException(second_ptr, 0).format();
  EXPECT_THAT(lines, ElementsAre("InvalidValueError: first\n", kContextSeparator,
                                 "InvalidValueError: second\n"));
  // Break the cycle so the two objects can be freed.
  try {
    std::rethrow_exception(first_ptr);
  } catch (Error& e) {
    // Each object holds a counted reference to the other, so neither count would reach zero on its
    // own.
    e.set_context(nullptr);
  }
}

TEST(TracebackTest, LimitKeepsOutermostOrInnermostFrames) {
  std::exception_ptr failure = failure_of(throw_from_known_function);
  const std::vector<FrameSummary> all = TracebackException(failure).stack();
  // With at least three frames, limits 2 and -2 each drop something and select different frames.
  ASSERT_GE(all.size(), 3u);
  const int size = static_cast<int>(all.size());
  struct Case {
    std::optional<int> limit;
    std::vector<FrameSummary> expected;
  };
  // Limits beyond the stack's size, in either direction, keep every frame instead of failing.
  const Case cases[] = {
      {std::nullopt, all}, {2, {all[0], all[1]}}, {-2, {all[size - 2], all[size - 1]}}, {0, {}},
      {size + 5, all},     {-(size + 5), all},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TracebackException(failure, c.limit).stack(), c.expected)
        << (c.limit ? *c.limit : 999);
  }
  // Without frames there is no heading.
  EXPECT_THAT(format_exception_lines(failure, 0), ElementsAre("InvalidValueError: bad value\n"));
}

TEST(TracebackTest, LimitAppliesToChainedRecordsToo) {
  TracebackException record(caused_failure(), 1);
  EXPECT_EQ(record.stack().size(), 1u);
  ASSERT_NE(record.cause(), nullptr);
  EXPECT_EQ(record.cause()->stack().size(), 1u);
}

TEST(TracebackTest, GivenTraceReplacesTheFailuresOwnStack) {
  // Captured in the test body, so its innermost frame is this test and not the function that
  // threw.
  RawStack here = RawStack::capture();
  std::exception_ptr failure = caused_failure();
  TracebackException record(failure, {}, &here);
  EXPECT_THAT(record.stack().back().name, HasSubstr("GivenTraceReplacesTheFailuresOwnStack"));
  // The cause keeps its own frames.
  EXPECT_THAT(record.cause()->stack().back().name, HasSubstr("throw_from_known_function"));
}

TEST(TracebackTest, StackCanBeReplaced) {
  TracebackException record(failure_of(throw_from_known_function));
  // Only the frames change; the kind and message still come from the recorded failure.
  record.set_stack({{"a.cc", 3, "f", "x();"}});
  EXPECT_THAT(record.format(), ElementsAre("Traceback (most recent call last):\n",
                                           "  File \"a.cc\", line 3, in f\n    x();\n",
                                           "InvalidValueError: bad value\n"));
}

}  // namespace
}  // namespace varnit
