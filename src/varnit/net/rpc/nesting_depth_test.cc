// One nesting depth for every layer a value passes after it was read: a value as deep as
// kMaxNestingDepth goes through each of them unchanged, and one level more is refused by each,
// in both directions where a layer has two.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "varnit/core/bounds.h"
#include "varnit/core/json.h"
#include "varnit/core/value_codec.h"
#include "varnit/net/rpc/xmlrpc_client.h"
#include "varnit/net/rpc/xmlrpc_value.h"
#include "varnit/testing/process_test_util.h"
#include "varnit/testing/rpc_test_support.h"
#include "varnit/yaml/yaml.h"

namespace varnit {
namespace {

constexpr const char* kBottom = "bottom";

// `levels` lists and mappings, one inside the other (mappings and lists in turn), around the text
// kBottom, or around nothing when `empty_innermost` (the innermost one then is empty).
Value nested(size_t levels, bool empty_innermost) {
  if (levels == 0) return Value(kBottom);
  Value value = levels % 2 ? Value::list() : Value::map();
  if (empty_innermost)
    --levels;
  else
    value = Value(kBottom);
  for (size_t level = 0; level < levels; ++level) {
    value = level % 2 ? Value::map({{"k", value}}) : Value::list({value});
  }
  return value;
}

// The bytes and texts of `levels` nested lists, the innermost empty, as each reader would get them
// from a writer that did not keep to the bound.
std::string codec_bytes_of_lists(size_t levels) {
  std::string bytes;
  for (size_t level = 0; level < levels; ++level) {
    bytes += 'L';
    uint64_t count = level + 1 < levels ? 1 : 0;
    for (int i = 0; i < 8; ++i) bytes += static_cast<char>((count >> (8 * i)) & 0xff);
  }
  return bytes;
}
std::string json_of_lists(size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}
XmlRpcValuePtr xmlrpc_lists(size_t levels) {
  XmlRpcEnv env;
  XmlRpcValuePtr value(xmlrpc_array_new(env.get()));
  for (size_t level = 1; level < levels; ++level) {
    XmlRpcValuePtr outer(xmlrpc_array_new(env.get()));
    xmlrpc_array_append_item(env.get(), outer.get(), value.get());
    value = std::move(outer);
  }
  env.check("test value");
  return value;
}

using Layer = std::function<void(const Value& sent)>;

// Passes `sent` through a layer and back where it has a way back; fails the test when it comes
// back changed, throws what the layer throws.
struct LayerCase {
  const char* name;
  Layer pass;
};

class EveryLayer : public varnit::testing::ProcessTest {};

TEST_F(EveryLayer, TakesAValueAtTheDepthAndRefusesOneLevelMore) {
  varnit::testing::ServedChild server([](XmlRpcServer& served) {
    // One level more than it was sent: the reply is as deep as the test means it to be.
    served.add_method("in_a_list", [](const List& params) { return Value::list({params.at(0)}); });
    served.add_method("depth_of_first", [](const List& params) {
      size_t depth = 0;
      for (Value v = params.at(0); v.is_list() || v.is_map(); ++depth) {
        v = v.is_list() ? (v.as_list().empty() ? Value() : v[0])
                        : (v.as_map().empty() ? Value() : v.as_map().entry_at(0).value);
      }
      return Value(static_cast<int64_t>(depth));
    });
  });
  XmlRpcClient client({.port = server.port(), .secret = server.secret()});

  const LayerCase layers[] = {
      {"record between processes",
       [](const Value& sent) { EXPECT_EQ(decode_value(encode_value(sent)), sent); }},
      {"JSON", [](const Value& sent) { EXPECT_EQ(parse_json(to_json(sent)), sent); }},
      {"YAML writer",
       [](const Value& sent) {
         std::string text = dump_yaml(sent);
         EXPECT_TRUE(text.find(kBottom) != std::string::npos ||
                     text.find("[]") != std::string::npos || text.find("{}") != std::string::npos)
             << "the innermost value is missing";
       }},
      {"XML-RPC value",
       [](const Value& sent) { EXPECT_EQ(from_xmlrpc(to_xmlrpc(sent).get()), sent); }},
      {"XML-RPC call parameter",
       [&](const Value& sent) {
         Value depth = client.call("depth_of_first", {sent});
         EXPECT_EQ(depth, Value(static_cast<int64_t>(kMaxNestingDepth)));
       }},
      {"XML-RPC reply",
       [&](const Value& sent) {
         Value inner = sent.is_list() ? sent[0] : sent.as_map().entry_at(0).value;
         EXPECT_EQ(client.call("in_a_list", {inner}), Value::list({inner}));
       }},
  };
  for (const LayerCase& layer : layers) {
    for (bool empty_innermost : {false, true}) {
      SCOPED_TRACE(::testing::Message()
                   << layer.name << (empty_innermost ? ", innermost empty" : ""));
      EXPECT_NO_THROW(layer.pass(nested(kMaxNestingDepth, empty_innermost)));
      EXPECT_THROW(layer.pass(nested(kMaxNestingDepth + 1, empty_innermost)), Error);
    }
  }
}

// What a peer that keeps to no bound sends: each reader refuses one level past the depth.
TEST(EveryLayerReading, RefusesOneLevelPastTheDepth) {
  const struct {
    const char* name;
    std::function<void(size_t levels)> read;
  } readers[] = {
      {"record between processes",
       [](size_t levels) { decode_value(codec_bytes_of_lists(levels)); }},
      {"JSON", [](size_t levels) { parse_json(json_of_lists(levels)); }},
      {"XML-RPC value", [](size_t levels) { from_xmlrpc(xmlrpc_lists(levels).get()); }},
  };
  for (const auto& reader : readers) {
    SCOPED_TRACE(reader.name);
    EXPECT_NO_THROW(reader.read(kMaxNestingDepth));
    EXPECT_THROW(reader.read(kMaxNestingDepth + 1), InvalidValueError);
  }
}

}  // namespace
}  // namespace varnit
