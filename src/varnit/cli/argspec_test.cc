/*
 * Pins down which names count as declared and the full error text of keyword calls. The second
 * test runs a table of specs and given names through one loop, each row naming its expected
 * message or none. Messages are compared whole, so rewording one in the checker breaks its row.
 */
#include "varnit/cli/argspec.h"

#include <gtest/gtest.h>

#include "varnit/core/error.h"

namespace varnit {
namespace {

TEST(FullArgSpec, OnlyPositionalOrKeywordParametersCountAsDeclared) {
  FullArgSpec spec{
      .args = {"device", "steps"}, .kwonlyargs = {"reporter"}, .varkw = std::string("kwargs")};
  EXPECT_TRUE(spec.declares_arg("steps"));
  EXPECT_FALSE(spec.declares_arg("reporter"));
  EXPECT_FALSE(spec.declares_arg("kwargs"));
}

TEST(FullArgSpec, ChecksKeywordCalls) {
  struct Case {
    FullArgSpec spec;
    std::vector<std::string> given;
    const char* error;  // nullptr: the call fits
  };
  // In the row with defaults = 1, two args less one default leave only "device" required, so
  // omitting "steps" fits.
  const Case cases[] = {
      {{.args = {"device"}}, {"device"}, nullptr},
      {{.args = {"device"}},
       {"device", "steps"},
       "clean() got an unexpected keyword argument 'steps'"},
      {{.args = {"device"}, .varkw = std::string("kw")}, {"device", "steps"}, nullptr},
      {{.args = {"device"}, .kwonlyargs = {"steps"}},
       {"device"},
       "clean() missing 1 required keyword-only argument: 'steps'"},
      {{.args = {"device"}, .kwonlyargs = {"steps"}, .kwonlydefaults = {"steps"}},
       {"device"},
       nullptr},
      {{.args = {"device", "steps"}, .defaults = 1}, {"device"}, nullptr},
      {{.args = {"device", "steps", "reporter"}},
       {"device"},
       "clean() missing 2 required positional arguments: 'steps' and 'reporter'"},
  };
  for (const Case& c : cases) {
    if (c.error == nullptr) {
      EXPECT_NO_THROW(c.spec.check_keyword_call("clean", c.given));
      continue;
    }
    try {
      c.spec.check_keyword_call("clean", c.given);
      // Reached only if the call returned; it records the failure without throwing, so the
      // remaining rows still run.
      ADD_FAILURE() << "no failure, expected: " << c.error;
    } catch (const WrongTypeError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

}  // namespace
}  // namespace varnit
