// YAML out through libyaml's emitter, event by event to a sink.
#include "varnit/yaml/yaml_write.h"

#include <fmt/format.h>
#include <yaml.h>

#include <cstdint>
#include <new>
#include <string>

#include "varnit/core/repr.h"
#include "varnit/core/secret_text.h"
#include "varnit/process/signals.h"
#include "varnit/yaml/yaml.h"
#include "varnit/yaml/yaml_scalar.h"

namespace varnit {

namespace {

// A large document takes a while to write: an interrupt should not have to wait for its end.
constexpr uint64_t kEventsWrittenBetweenSignalChecks = 4096;
// The event count alone would miss a document of few but huge texts, so the bytes handed to the
// sink count as well: 1 << 20 is 1 MiB.
constexpr size_t kBytesWrittenBetweenSignalChecks = size_t{1} << 20;

}  // namespace

void YamlEmitter::Deleter::operator()(yaml_emitter_s* emitter) const noexcept {
  yaml_emitter_delete(emitter);
  delete emitter;
}

YamlEmitter::YamlEmitter(Sink sink, bool pretty, Secrets secrets)
    : sink_(std::move(sink)),
      pretty_(pretty),
      hide_secrets_(secrets == Secrets::kHidden),
      next_check_(kBytesWrittenBetweenSignalChecks) {
  // Held by a plain unique_ptr until it is initialized: emitter_ would run yaml_emitter_delete on
  // a struct that libyaml never set up.
  auto emitter = std::make_unique<yaml_emitter_t>();
  if (!yaml_emitter_initialize(emitter.get())) throw std::bad_alloc();
  emitter_.reset(emitter.release());
  // libyaml keeps this pointer for its output calls, so the object must stay at its address; the
  // deleted copy operations also rule out a move.
  yaml_emitter_set_output(emitter_.get(), write_out, this);
  yaml_emitter_set_unicode(emitter_.get(), 1);
  yaml_emitter_set_width(emitter_.get(), -1);  // no folding of long texts
  yaml_event_t event;
  yaml_stream_start_event_initialize(&event, YAML_UTF8_ENCODING);
  emit(&event);
  yaml_document_start_event_initialize(&event, nullptr, nullptr, nullptr, 1);
  emit(&event);
}

YamlEmitter::~YamlEmitter() = default;

// Called by libyaml, whose C frames nothing may unwind through: a failure of the sink is kept and
// raised once libyaml has returned.
int YamlEmitter::write_out(void* self, unsigned char* buffer, size_t size) noexcept {
  auto* emitter = static_cast<YamlEmitter*>(self);
  try {
    emitter->sink_(std::string_view(reinterpret_cast<const char*>(buffer), size));
  } catch (...) {
    emitter->sink_failure_ = std::current_exception();
    // Zero makes the libyaml call fail, which brings emit or finish to fail().
    return 0;
  }
  emitter->written_ += size;
  return 1;
}

void YamlEmitter::fail() {
  // The sink's own exception goes first: libyaml knows it only as a failed write, and the caller
  // needs the original type, such as OsError.
  if (sink_failure_) std::rethrow_exception(sink_failure_);
  if (emitter_->error == YAML_MEMORY_ERROR) throw std::bad_alloc();
  throw InvalidValueError(fmt::format("cannot write YAML: {}",
                                      emitter_->problem ? emitter_->problem : "emitter error"));
}

// The emitter takes the event over, whether it succeeds or not.
void YamlEmitter::emit(void* event) {
  if (!yaml_emitter_emit(emitter_.get(), static_cast<yaml_event_t*>(event))) fail();
  // written_ grows only when libyaml empties its buffer, so it can lag behind the events. Either
  // count triggers the check: at event 4096, 8192 and so on, or once 1 MiB has gone out since the
  // last check.
  if (++events_ % kEventsWrittenBetweenSignalChecks == 0 || written_ >= next_check_) {
    next_check_ = written_ + kBytesWrittenBetweenSignalChecks;
    check_signals();
  }
}

// Every mapping and sequence must be closed by now. The destructor only frees the emitter, so
// without this call the text still buffered never reaches the sink.
void YamlEmitter::finish() {
  yaml_event_t event;
  yaml_document_end_event_initialize(&event, 1);
  emit(&event);
  yaml_stream_end_event_initialize(&event);
  emit(&event);
  if (!yaml_emitter_flush(emitter_.get())) fail();
}

// In a mapping only the value after a secret name is hidden whole, never the key; in a list the
// flag holds for each item.
bool YamlEmitter::scalar_is_secret() const {
  if (levels_.empty()) return false;
  const Level& level = levels_.back();
  return level.mapping ? !level.expecting_key && level.secret : level.secret;
}

// Moves the enclosing mapping one step on: a key decides whether the next value is secret, and a
// value makes a key due again. Lists and the top level have no such step.
void YamlEmitter::after_scalar(std::string_view text) {
  if (levels_.empty() || !levels_.back().mapping) return;
  Level& level = levels_.back();
  if (level.expecting_key) level.secret = is_secret_name(text);
  level.expecting_key = !level.expecting_key;
}

void YamlEmitter::scalar(std::string_view text, int style) {
  std::string masked;
  if (hide_secrets_) {
    std::string_view given = text;
    // A plain null, true or false stays readable even under a secret name; the text "true" arrives
    // with the quoted style, so it is hidden.
    bool kept_as_is =
        style == YAML_PLAIN_SCALAR_STYLE && (text == "null" || text == "true" || text == "false");
    if (scalar_is_secret() && !kept_as_is && !text.empty()) {
      text = "***";
      style = YAML_SINGLE_QUOTED_SCALAR_STYLE;
    } else if (!kept_as_is && holds_secret(text)) {
      // Copied only then: a report's texts may be large.
      masked = mask_secrets(text);
      text = masked;
      style = YAML_SINGLE_QUOTED_SCALAR_STYLE;  // "***" is no alias
    }
    // The unmasked text goes in, because a key whose name was masked might no longer be recognized
    // by is_secret_name.
    after_scalar(given);
  }
  yaml_event_t event;
  // libyaml checks the UTF-8 and copies the text into the event, so masked may go out of scope
  // afterwards.
  if (!yaml_scalar_event_initialize(
          &event, nullptr, nullptr, reinterpret_cast<yaml_char_t*>(const_cast<char*>(text.data())),
          static_cast<int>(text.size()), 1, 1, static_cast<yaml_scalar_style_t>(style))) {
    throw InvalidValueError(
        fmt::format("cannot write YAML: text is not valid UTF-8: {}", repr_text(text)));
  }
  emit(&event);
}

void YamlEmitter::text(std::string_view t) {
  if (!yaml_detail::plain_reads_as_text(t)) {
    scalar(t, YAML_SINGLE_QUOTED_SCALAR_STYLE);
  } else if (t.find('\n') != std::string_view::npos) {
    // The emitter falls back to a quoted style where a literal block cannot hold the text.
    scalar(t, YAML_LITERAL_SCALAR_STYLE);
  } else {
    // The emitter picks plain where the syntax allows it and quotes otherwise, as for "a: b".
    scalar(t, YAML_ANY_SCALAR_STYLE);
  }
}

void YamlEmitter::plain(std::string_view t) { scalar(t, YAML_PLAIN_SCALAR_STYLE); }

// Also what stops a list or mapping that contains itself.
void YamlEmitter::open_nested(bool mapping) {
  // depth_ counts the levels already open, so exactly kMaxNestingDepth of them can be open at
  // once.
  if (depth_ >= kMaxNestingDepth) {
    throw InvalidValueError(fmt::format(
        "cannot write YAML nested deeper than {} levels (does a list or mapping contain itself?)",
        kMaxNestingDepth));
  }
  yaml_event_t event;
  if (mapping) {
    yaml_mapping_start_event_initialize(&event, nullptr, nullptr, 1, YAML_BLOCK_MAPPING_STYLE);
  } else {
    yaml_sequence_start_event_initialize(&event, nullptr, nullptr, 1, YAML_BLOCK_SEQUENCE_STYLE);
  }
  emit(&event);
  ++depth_;
  if (hide_secrets_) {
    // Read before the push, while back() is still the parent. A list under a secret key, or inside
    // a secret list, inherits the flag; a mapping starts without it and judges by its own keys.
    bool inherited = scalar_is_secret();
    levels_.push_back({mapping, true, !mapping && inherited});
  }
}

void YamlEmitter::close_nested(bool mapping) {
  yaml_event_t event;
  if (mapping) {
    yaml_mapping_end_event_initialize(&event);
  } else {
    yaml_sequence_end_event_initialize(&event);
  }
  emit(&event);
  --depth_;
  if (hide_secrets_ && !levels_.empty()) {
    levels_.pop_back();
    // The nested collection stood for one item of the parent, so a parent mapping moves on as
    // after a scalar: once the value is closed, a key is due.
    if (!levels_.empty() && levels_.back().mapping) {
      levels_.back().expecting_key = !levels_.back().expecting_key;
    }
  }
}

void YamlEmitter::begin_mapping() { open_nested(true); }
void YamlEmitter::end_mapping() { close_nested(true); }
void YamlEmitter::begin_sequence() { open_nested(false); }
void YamlEmitter::end_sequence() { close_nested(false); }

void YamlEmitter::value(const List& list) {
  begin_sequence();
  for (const Value& item : list) value(item);
  end_sequence();
}

void YamlEmitter::value(const Map& map) {
  begin_mapping();
  for (const Map::Entry& entry : map) {
    // Keys take the same route as text values, so the key "1" is written '1' and stays a text.
    text(entry.key);
    value(entry.value);
  }
  end_mapping();
}

void YamlEmitter::value(const Value& v) {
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
      value(v.as_list());
      return;
    case Value::Kind::kMap:
      value(v.as_map());
      return;
    case Value::Kind::kClass:
    case Value::Kind::kModule:
    case Value::Kind::kObject:
      if (!pretty_) {
        throw WrongTypeError(
            fmt::format("cannot write a value of type '{}' as YAML: {}", v.type_name(), repr(v)));
      }
      text(v.is_class()    ? v.as_class()->dotted_name()
           : v.is_module() ? v.as_module()->name()
                           : v.type_name());
      return;
  }
}

namespace {

std::string dump(const Value& v, bool pretty) {
  std::string out;
  YamlEmitter emitter([&out](std::string_view text) { out.append(text); }, pretty);
  emitter.value(v);
  emitter.finish();
  return out;
}

}  // namespace

std::string dump_yaml(const Value& v) { return dump(v, false); }

std::string pretty_dump_yaml(const Value& v) { return dump(v, true); }

// If the value cannot be written to the end, the sink keeps the pieces it was already given.
void pretty_dump_yaml(const Value& v, const YamlSink& sink) {
  YamlEmitter emitter(sink, true);
  emitter.value(v);
  emitter.finish();
}

}  // namespace varnit
