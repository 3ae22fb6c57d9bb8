#include "varnit/core/amplification.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "varnit/core/byte_size.h"

namespace varnit {
namespace {

// What is added is refused only past both bounds: the threshold, and the amplification of what
// was read so far.
TEST(AmplificationBudgetTest, RefusesOnlyPastBothTheThresholdAndTheAmplification) {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    const char* what;
    uint64_t read;
    std::vector<uint64_t> additions;
    size_t refused_at;  // index of the addition refused, or additions.size() when none is
  } cases[] = {
      {"nothing read, up to the threshold", 0, {8 * kMiB}, 1},
      {"nothing read, a byte past it", 0, {8 * kMiB, 1}, 1},
      {"past the threshold within a hundred times what was read", kMiB, {50 * kMiB, 50 * kMiB}, 2},
      {"a byte past a hundred times it", kMiB, {100 * kMiB, 1}, 1},
      {"one addition past both", 10, {9 * kMiB}, 0},
      {"a refused addition counts nothing", 0, {kMax, 8 * kMiB}, 0},
      {"huge reads saturate", kMax / 2, {kMax / 2}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AmplificationBudget budget;
    budget.add_read(c.read);
    size_t refused = c.additions.size();
    uint64_t counted = 0;
    for (size_t i = 0; i < c.additions.size(); ++i) {
      if (budget.try_add(c.additions[i])) {
        counted += c.additions[i];
      } else if (refused == c.additions.size()) {
        refused = i;
      }
    }
    EXPECT_EQ(refused, c.refused_at);
    EXPECT_EQ(budget.added(), counted);
  }
  // The refused addition of "a refused addition counts nothing" leaves room for the next.
  AmplificationBudget budget;
  EXPECT_FALSE(budget.try_add(kMax));
  EXPECT_TRUE(budget.try_add(8 * kMiB));

  AmplificationLimits small{.threshold_bytes = 100, .max_amplification = 3};
  AmplificationBudget bounded("the clean information", small);
  bounded.add_read(50);
  EXPECT_TRUE(bounded.try_add(150));
  EXPECT_FALSE(bounded.try_add(1));
  EXPECT_EQ(bounded.past_bound_text(),
            "the clean information past both 0 MiB (100 bytes) and 3 times the 50 bytes read for "
            "it (sizes as held in memory)");
  bounded.restart();
  EXPECT_EQ(bounded.read(), 0u);
  EXPECT_TRUE(bounded.try_add(100));
}

// A text is credited what its values hold, but at any point no more than 8 times the characters
// read so far; what the cap held back is credited once the text has caught up.
TEST(TextReadCreditTest, CreditsWhatIsHeldUpToEightTimesTheTextReadSoFar) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Step {
    uint64_t held_bytes;
    uint64_t characters;  // read so far
    uint64_t credited;    // in all, after the step
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  } cases[] = {
      {"within the cap, all that is held", {{10, 2, 10}, {30, 10, 40}}},
      {"past it, 8 times the text", {{100, 2, 16}, {100, 3, 24}}},
      {"what was held back comes as the text grows", {{100, 2, 16}, {0, 100, 100}}},
      {"nothing held, nothing credited", {{0, 1000, 0}}},
      {"a huge text saturates", {{kMax / 2, kMax / 4, kMax / 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AmplificationBudget budget;
    budget.add_read(5);  // a value from no text, credited in full beside the text
    TextReadCredit credit(budget);
    for (const Step& step : c.steps) {
      credit.add(step.held_bytes, step.characters);
      EXPECT_EQ(budget.read(), 5 + step.credited);
    }
  }
  // Each text has its own cap: a second one is not credited what the first held back.
  AmplificationBudget budget;
  TextReadCredit first(budget);
  first.add(1000, 10);
  TextReadCredit second(budget);
  second.add(8, 100);
  EXPECT_EQ(budget.read(), 88u);
  // The cap is a limit of the budget.
  AmplificationBudget lifted("it", {.max_read_credit_per_character = 1000});
  TextReadCredit third(lifted);
  third.add(1000, 10);
  EXPECT_EQ(lifted.read(), 1000u);
}

// The footprint of a value: each value costs its node and its text, and its indentation when
// written at its depth; a list or mapping shared at two places counts twice as copied, once as
// held.
TEST(FootprintTest, CostsNodesTextAndIndentationAtTheirDepth) {
  const Value text("twelve bytes");
  const size_t text_bytes = value_footprint(text);
  EXPECT_EQ(text_bytes, node_footprint(Value::Kind::kText, 0) + 12);
  EXPECT_EQ(value_footprint(text, 7), text_bytes + 7 * kIndentBytesPerLevel);
  EXPECT_EQ(value_footprint(Value(5)), node_footprint(Value::Kind::kInt, 0));

  // a list of [text, {k: text}]: four values, at depths 0 to 2 when measured at 0
  const Value nested = Value::list({text, Value::map({{"k", text}})});
  const size_t at_root = value_footprint(nested);
  EXPECT_EQ(at_root, node_footprint(Value::Kind::kList, 0) + value_footprint(text, 1) +
                         node_footprint(Value::Kind::kMap, 1) + entry_overhead(1) +
                         value_footprint(text, 2));
  EXPECT_EQ(value_footprint(nested, 10), at_root + 4 * 10 * kIndentBytesPerLevel);
  // a container costs more than the value that holds it
  EXPECT_GT(node_footprint(Value::Kind::kMap, 0), node_footprint(Value::Kind::kNone, 0));
  EXPECT_GT(node_footprint(Value::Kind::kList, 0), node_footprint(Value::Kind::kNone, 0));

  // shared twice: copied twice, held once
  const Value shared = Value::list({nested, nested});
  EXPECT_EQ(value_footprint(shared),
            node_footprint(Value::Kind::kList, 0) + 2 * value_footprint(nested, 1));
  EXPECT_EQ(held_footprint(shared),
            node_footprint(Value::Kind::kList, 0) + value_footprint(nested, 1));
  // unshared, both measures agree
  const Value copies = Value::list({nested.deep_copy(), nested.deep_copy()});
  EXPECT_EQ(held_footprint(copies), value_footprint(copies));
}

}  // namespace
}  // namespace varnit
