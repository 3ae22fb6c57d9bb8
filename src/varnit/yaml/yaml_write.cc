// YAML out through libyaml's emitter: block style, key order kept, texts that would read back as
// another type quoted.
#include <fmt/format.h>
#include <yaml.h>

#include <cstdint>
#include <string>

#include "varnit/core/repr.h"
#include "varnit/process/signals.h"
#include "varnit/yaml/yaml.h"
#include "varnit/yaml/yaml_scalar.h"

namespace varnit {

namespace {

// A large document takes a while to write: an interrupt should not have to wait for its end.
constexpr uint64_t kEventsWrittenBetweenSignalChecks = 4096;
constexpr size_t kBytesWrittenBetweenSignalChecks = size_t{1} << 20;
// A streamed dump hands its text on in pieces of about this size.
constexpr size_t kStreamedPieceBytes = size_t{1} << 16;

int append_output(void* data, unsigned char* buffer, size_t size) {
  static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
  return 1;
}

class Writer {
 public:
  // With `sink`, the text goes to it piece by piece (called outside libyaml, so that what it
  // throws never crosses the emitter's C frames) and dump() returns nothing.
  explicit Writer(bool pretty, const YamlSink* sink = nullptr) : pretty_(pretty), sink_(sink) {
    if (!yaml_emitter_initialize(&emitter_)) throw std::bad_alloc();
    yaml_emitter_set_output(&emitter_, append_output, &out_);
    yaml_emitter_set_unicode(&emitter_, 1);
    yaml_emitter_set_width(&emitter_, -1);  // no folding of long texts
  }
  ~Writer() { yaml_emitter_delete(&emitter_); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  std::string dump(const Value& v) {
    yaml_event_t event;
    yaml_stream_start_event_initialize(&event, YAML_UTF8_ENCODING);
    emit(event);
    yaml_document_start_event_initialize(&event, nullptr, nullptr, nullptr, 1);
    emit(event);
    node(v, 0);
    yaml_document_end_event_initialize(&event, 1);
    emit(event);
    yaml_stream_end_event_initialize(&event);
    emit(event);
    if (!yaml_emitter_flush(&emitter_)) fail();
    if (sink_) hand_on();
    return std::move(out_);
  }

 private:
  [[noreturn]] void fail() const {
    if (emitter_.error == YAML_MEMORY_ERROR) throw std::bad_alloc();
    throw InvalidValueError(fmt::format("cannot write YAML: {}",
                                        emitter_.problem ? emitter_.problem : "emitter error"));
  }

  // The emitter takes the event over, whether it succeeds or not.
  void emit(yaml_event_t& event) {
    if (!yaml_emitter_emit(&emitter_, &event)) fail();
    if (sink_ && out_.size() >= kStreamedPieceBytes) hand_on();
    if (++events_ % kEventsWrittenBetweenSignalChecks == 0 || written() >= next_check_) {
      next_check_ = written() + kBytesWrittenBetweenSignalChecks;
      check_signals();
    }
  }

  size_t written() const { return handed_on_ + out_.size(); }

  void hand_on() {
    (*sink_)(out_);
    handed_on_ += out_.size();
    out_.clear();
  }

  void scalar(std::string_view text, yaml_scalar_style_t style) {
    yaml_event_t event;
    if (!yaml_scalar_event_initialize(
            &event, nullptr, nullptr,
            reinterpret_cast<yaml_char_t*>(const_cast<char*>(text.data())),
            static_cast<int>(text.size()), 1, 1, style)) {
      throw InvalidValueError(
          fmt::format("cannot write YAML: text is not valid UTF-8: {}", repr_text(text)));
    }
    emit(event);
  }

  void text(std::string_view t) {
    if (!yaml_detail::plain_reads_as_text(t)) {
      scalar(t, YAML_SINGLE_QUOTED_SCALAR_STYLE);
    } else if (t.find('\n') != std::string_view::npos) {
      // The emitter falls back to a quoted style where a literal block cannot hold the text.
      scalar(t, YAML_LITERAL_SCALAR_STYLE);
    } else {
      scalar(t, YAML_ANY_SCALAR_STYLE);
    }
  }

  void plain(std::string_view t) { scalar(t, YAML_PLAIN_SCALAR_STYLE); }

  [[noreturn]] void refuse_handle(const Value& v) const {
    throw WrongTypeError(
        fmt::format("cannot write a value of type '{}' as YAML: {}", v.type_name(), repr(v)));
  }

  void node(const Value& v, size_t depth) {
    yaml_event_t event;
    switch (v.kind()) {
      case Value::Kind::kNone:
        plain("null");
        return;
      case Value::Kind::kBool:
        plain(v.as_bool() ? "true" : "false");
        return;
      case Value::Kind::kInt:
        plain(std::to_string(v.as_int()));
        return;
      case Value::Kind::kDouble:
        plain(yaml_detail::float_to_yaml(v.as_double()));
        return;
      case Value::Kind::kText:
        text(v.as_text());
        return;
      case Value::Kind::kList:
        check_depth(depth);
        yaml_sequence_start_event_initialize(&event, nullptr, nullptr, 1,
                                             YAML_BLOCK_SEQUENCE_STYLE);
        emit(event);
        for (const Value& item : v.as_list()) node(item, depth + 1);
        yaml_sequence_end_event_initialize(&event);
        emit(event);
        return;
      case Value::Kind::kMap:
        check_depth(depth);
        yaml_mapping_start_event_initialize(&event, nullptr, nullptr, 1, YAML_BLOCK_MAPPING_STYLE);
        emit(event);
        for (const Map::Entry& entry : v.as_map()) {
          text(entry.key);
          node(entry.value, depth + 1);
        }
        yaml_mapping_end_event_initialize(&event);
        emit(event);
        return;
      case Value::Kind::kClass:
        if (!pretty_) refuse_handle(v);
        text(v.as_class()->dotted_name());
        return;
      case Value::Kind::kModule:
        if (!pretty_) refuse_handle(v);
        text(v.as_module()->name());
        return;
      case Value::Kind::kObject:
        if (!pretty_) refuse_handle(v);
        text(v.type_name());
        return;
    }
  }

  // Also what stops a list or mapping that contains itself.
  static void check_depth(size_t depth) {
    if (depth >= kMaxNestingDepth) {
      throw InvalidValueError(fmt::format(
          "cannot write YAML nested deeper than {} levels (does a list or mapping contain itself?)",
          kMaxNestingDepth));
    }
  }

  bool pretty_;
  const YamlSink* sink_;
  std::string out_;
  size_t handed_on_ = 0;
  uint64_t events_ = 0;
  size_t next_check_ = kBytesWrittenBetweenSignalChecks;
  yaml_emitter_t emitter_;
};

}  // namespace

std::string dump_yaml(const Value& v) { return Writer(false).dump(v); }

std::string pretty_dump_yaml(const Value& v) { return Writer(true).dump(v); }

void pretty_dump_yaml(const Value& v, const YamlSink& sink) { Writer(true, &sink).dump(v); }

}  // namespace varnit
