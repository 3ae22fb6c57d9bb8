// YAML written piece by piece: a document too large to hold twice (the run's report) goes straight
// to its file as it is made. dump_yaml (yaml.h) writes a whole value to a text through the same
// emitter: block style, key order kept, texts that would read back as another type quoted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "varnit/core/value.h"

struct yaml_emitter_s;

namespace varnit {

/// One YAML document, written event by event to a sink. Every operation throws what the sink
/// throws, KeyboardInterrupt (signals recorded while it writes are handled as it goes), and
/// std::bad_alloc; the document is then unfinished and the emitter spent.
class YamlEmitter {
 public:
  /// Receives the document's text piece by piece, in order.
  using Sink = std::function<void(std::string_view text)>;

  /// What the document shows of the texts it is given.
  enum class Secrets {
    kKept,    // faithfully, as given
    kHidden,  // by the one secret rule (varnit/core/secret_text.h): every text and key masked, and
              // a text or number under a key whose name marks a secret (or in a list there)
              // written as "***"
  };

  /// Starts a document whose text goes to `sink`. With `pretty`, class and module handles are
  /// written as their dotted names (objects as their type name); without, they are refused.
  explicit YamlEmitter(Sink sink, bool pretty = false, Secrets secrets = Secrets::kKept);
  ~YamlEmitter();
  YamlEmitter(const YamlEmitter&) = delete;
  YamlEmitter& operator=(const YamlEmitter&) = delete;

  /// Opens a mapping: what follows is key, value, key, value ... until end_mapping.
  void begin_mapping();
  void end_mapping();
  /// Opens a list: what follows is its items until end_sequence.
  void begin_sequence();
  void end_sequence();
  /// A text (a key, or a value). Throws InvalidValueError for invalid UTF-8.
  void text(std::string_view text);
  /// A whole value. Throws WrongTypeError for a handle (unless pretty), InvalidValueError for
  /// invalid UTF-8 or nesting past kMaxNestingDepth.
  void value(const Value& value);
  void value(const List& list);
  void value(const Map& map);
  /// Ends the document and hands what is left of its text to the sink.
  void finish();

 private:
  struct Deleter {
    void operator()(yaml_emitter_s* emitter) const noexcept;
  };
  static int write_out(void* self, unsigned char* buffer, size_t size) noexcept;
  [[noreturn]] void fail();
  void emit(void* event);
  void scalar(std::string_view text, int style);
  void plain(std::string_view text);
  void open_nested(bool mapping);
  void close_nested(bool mapping);

  // Whether the scalar about to be written is hidden whole, and the step of the enclosing mapping.
  bool scalar_is_secret() const;
  void after_scalar(std::string_view text);

  struct Level {
    bool mapping;
    bool expecting_key = true;
    bool secret = false;  // a mapping: its last key marks a secret; a list: its items are secret
  };

  Sink sink_;
  bool pretty_;
  bool hide_secrets_;
  std::vector<Level> levels_;  // only kept when secrets are hidden
  std::unique_ptr<yaml_emitter_s, Deleter> emitter_;
  // What the sink threw inside libyaml's output call: kept there, raised once libyaml returns.
  std::exception_ptr sink_failure_;
  size_t depth_ = 0;
  size_t written_ = 0;
  size_t next_check_;
  uint64_t events_ = 0;
};

}  // namespace varnit
