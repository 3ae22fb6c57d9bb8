/*
 * Exercises the codec mainly as a round trip: a value is encoded, decoded and compared with the
 * original. The refusal tests feed it an object handle, nesting past the bound and damaged bytes,
 * and expect the matching exception.
 */
#include "varnit/core/value_codec.h"

#include <gtest/gtest.h>

#include "varnit/core/registry.h"

namespace varnit {
namespace {

TEST(ValueCodec, RoundTripsEveryPlainKindKeepingOrderAndNumberKinds) {
  // The explicit length of 8 keeps the leading NUL, at which a plain literal would end.
  Value nested = Value::map({{"z", 1},
                             {"a", 1.0},
                             {"list", Value::list({Value(), true, false, -7, 2.5, "x"})},
                             {"empty", Value::map()},
                             {"binary", std::string("\0\xff\x01 text", 8)}});
  Value decoded = decode_value(encode_value(nested));
  EXPECT_EQ(decoded, nested);
  EXPECT_EQ(decoded.as_map().keys(),
            (std::vector<std::string>{"z", "a", "list", "empty", "binary"}));
  // Equality treats 1 and 1.0 as the same, so the comparison above would miss a changed number
  // kind.
  EXPECT_TRUE(decoded["z"].is_int());
  EXPECT_TRUE(decoded["a"].is_double());
  EXPECT_EQ(decoded["binary"].as_text().size(), 8u);
}

TEST(ValueCodec, CarriesLargeTexts) {
  Value big = Value::map({{"data", std::string(1 << 20, 'x')}});
  EXPECT_EQ(decode_value(encode_value(big)), big);
}

TEST(ValueCodec, ClassHandlesTravelByName) {
  // Registered once: the global registry outlives the test, and a name is registered only once.
  static const ClassRef cls = Registry::global().add_class("varnit_test.codec", "Travelling", "");
  Value decoded = decode_value(encode_value(Value::list({Value(cls)})));
  // Handles compare by identity, so the look-up must return the registered class itself, not an
  // equal one.
  EXPECT_EQ(decoded[0].as_class(), cls);
}

TEST(ValueCodec, RefusesObjectsAndTooDeepNesting) {
  struct Thing : Object {
    std::string type_name() const override { return "Thing"; }
  };
  EXPECT_THROW(encode_value(Value::list({Value(ObjectRef(std::make_shared<Thing>()))})),
               WrongTypeError);
  Value deep = Value::list();
  // Starts from one list and wraps it kMaxNestingDepth + 2 times, giving three levels more than
  // the encoder accepts.
  for (size_t i = 0; i < kMaxNestingDepth + 2; ++i) deep = Value::list({deep});
  EXPECT_THROW(encode_value(deep), InvalidValueError);
}

TEST(ValueCodec, RefusesMalformedBytes) {
  std::string good = encode_value(Value::map({{"key", "value"}}));
  for (size_t cut = 0; cut < good.size(); ++cut) {
    EXPECT_THROW(decode_value(good.substr(0, cut)), InvalidValueError) << "cut at " << cut;
  }
  // "N" is a complete value by itself, so only the check for trailing bytes can refuse this.
  EXPECT_THROW(decode_value(good + "N"), InvalidValueError);
  EXPECT_THROW(decode_value("?"), InvalidValueError);
  // A list that claims far more entries than there are bytes.
  std::string huge = "L" + std::string("\xff\xff\xff\xff\xff\xff\xff\x7f", 8);
  // The count reads as 2^63 - 1 and must be refused before any room is reserved for it.
  EXPECT_THROW(decode_value(huge), InvalidValueError);
}

}  // namespace
}  // namespace varnit
