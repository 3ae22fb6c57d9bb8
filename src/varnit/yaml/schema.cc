/*
 * Checks a tree of values against a tree of schema nodes and gives back the converted result.
 * `validate` starts at the root with an empty `SchemaWhere`; container nodes hand that same object
 * down by reference, and it follows the position so that a violation can be reported from any
 * depth. `claims` is a shallow look at the value's kind, while `check` does the full descent, so
 * wrappers ask `claims` first to choose whose message the user sees. Failures leave as exceptions,
 * and entries converted before a failure stay converted, as nothing is rolled back.
 */
#include "varnit/yaml/schema.h"

#include <fmt/format.h>

#include <utility>

#include "varnit/core/repr.h"

namespace varnit {

namespace {

// Long values are cut in messages; the path and the mark already say where to look.
constexpr size_t kShownValueLength = 60;

std::string shown(const Value& got) {
  std::string text = repr(got);
  // Keeps 57 characters and adds three dots, so a cut value is exactly 60 long. The type name put
  // in front is not counted.
  if (text.size() > kShownValueLength) text = text.substr(0, kShownValueLength - 3) + "...";
  return fmt::format("{} {}", got.type_name(), text);
}

// Descends into one key of a mapping: the path grows and the entry's mark, when known, is nearer.
class Descend {
 public:
  // Takes the old mark before changing it, and keeps a reference to `where`, which must outlive
  // this object.
  Descend(SchemaWhere& where, std::string key, const Mark& mark)
      : where_(where), saved_mark_(where.mark) {
    where_.path.push_back(std::move(key));
    // An unknown mark leaves the enclosing one in force, so a list item is reported at the
    // position of the key that holds the list.
    if (mark.known()) where_.mark = mark;
  }
  // Runs on normal exit and while an exception unwinds, so siblings start from the parent's
  // position. Messages are complete before the throw, hence the popped path does not affect them.
  ~Descend() {
    where_.path.pop_back();
    where_.mark = saved_mark_;
  }
  // A copy would pop the same path element a second time.
  Descend(const Descend&) = delete;
  Descend& operator=(const Descend&) = delete;

 private:
  SchemaWhere& where_;
  Mark saved_mark_;
};

// As an alternative of `one_of` this claims whatever reaches it, so alternatives listed after it
// are not tried. As `others` of a record it lets unknown keys through unchanged.
class AnyNode : public SchemaNode {
 public:
  Value check(const Value& value, SchemaWhere&) const override { return value; }
  bool claims(const Value&) const override { return true; }
  std::string expected() const override { return "any value"; }
};

class KindNode : public SchemaNode {
 public:
  KindNode(Value::Kind kind, std::string expected) : kind_(kind), expected_(std::move(expected)) {}
  Value check(const Value& value, SchemaWhere& where) const override {
    // `schema_violation` does not return, so the line below is reached only with the right kind.
    if (!claims(value)) schema_violation(where, expected_, value);
    return value;
  }
  // Kinds are compared exactly, with no coercion: a bool is refused where a whole number is asked
  // for.
  bool claims(const Value& value) const override { return value.kind() == kind_; }
  std::string expected() const override { return expected_; }

 private:
  Value::Kind kind_;
  std::string expected_;
};

class NothingOrNode : public SchemaNode {
 public:
  explicit NothingOrNode(Schema inner) : inner_(std::move(inner)) {}
  Value check(const Value& value, SchemaWhere& where) const override {
    // Nothing is accepted before the inner schema is asked, so a conversion inside never gets to
    // see it.
    if (value.is_none()) return value;
    // A value of a kind the inner schema does not speak for is told what both accept.
    if (!inner_->claims(value)) schema_violation(where, expected(), value);
    // The kind fits here, so the inner schema reports what is wrong deeper down: `[R1, 7]` for a
    // list of texts fails at item 1 with "expected a text", without "or nothing".
    return inner_->check(value, where);
  }
  bool claims(const Value& value) const override {
    return value.is_none() || inner_->claims(value);
  }
  std::string expected() const override { return inner_->expected() + " or nothing"; }

 private:
  Schema inner_;
};

class ListOfNode : public SchemaNode {
 public:
  explicit ListOfNode(Schema item) : item_(std::move(item)) {}
  Value check(const Value& value, SchemaWhere& where) const override {
    if (!value.is_list()) schema_violation(where, expected(), value);
    // A reference into the list held by `value`, so the assignments below are visible to whoever
    // shares that list.
    List& items = value.as_list();
    for (size_t i = 0; i < items.size(); ++i) {
      // Lives for one iteration, so each index replaces the previous one in the path. Indices
      // count from 0.
      Descend into(where, std::to_string(i), Mark{});
      items[i] = item_->check(items[i], where);
    }
    return value;
  }
  bool claims(const Value& value) const override { return value.is_list(); }
  std::string expected() const override { return "a list of " + plural(item_->expected()); }

 private:
  // "a text" -> "texts", "a mapping of ..." -> "mappings of ...", for the list's description.
  static std::string plural(const std::string& one) {
    std::string s = one;
    // The space in each article matters: it keeps "any value" from matching "a ".
    for (const char* article : {"a ", "an "}) {
      if (s.rfind(article, 0) == 0) {
        s = s.substr(std::string_view(article).size());
        break;
      }
    }
    size_t end = s.find(' ');
    if (end == std::string::npos) end = s.size();
    // "any value" reads the same for many, so it gets no "s".
    if (s.compare(0, end, "any") == 0) return s;
    // The "s" goes on the first word: "a list of texts" loses its article and becomes "lists of
    // texts".
    return s.substr(0, end) + "s" + s.substr(end);
  }
  Schema item_;
};

// Checks each entry of `map` with the schema `pick` gives for its key (null: refuse the key).
template <typename Pick>
void check_entries(Map& map, SchemaWhere& where, const Pick& pick, const std::string& expected) {
  // Only `entry.value` is replaced. Keys, marks and order stay as read, and no entry is added or
  // removed while the loop runs.
  for (Map::Entry& entry : map) {
    Descend into(where, entry.key, entry.mark);
    const Schema& schema = pick(entry.key);
    // The path already includes the refused key here, giving for example "cleaner: unknown key;
    // expected one of: cleaners". The value is left out because the key is what is wrong.
    if (!schema) {
      throw SchemaError(fmt::format("{}{}: unknown key; expected {}",
                                    where.mark.known() ? where.mark.str() + ": " : "",
                                    where.path_text(), expected));
    }
    entry.value = schema->check(entry.value, where);
  }
}

class MapOfNode : public SchemaNode {
 public:
  explicit MapOfNode(Schema value) : value_(std::move(value)) {}
  Value check(const Value& value, SchemaWhere& where) const override {
    if (!value.is_map()) schema_violation(where, expected(), value);
    check_entries(
        value.as_map(), where, [this](const std::string&) -> const Schema& { return value_; },
        expected());
    return value;
  }
  bool claims(const Value& value) const override { return value.is_map(); }
  std::string expected() const override { return "a mapping of names to " + value_->expected(); }

 private:
  Schema value_;
};

class RecordNode : public SchemaNode {
 public:
  RecordNode(std::string expected, std::vector<schema::Field> fields, Schema others)
      : expected_(std::move(expected)), fields_(std::move(fields)), others_(std::move(others)) {}
  Value check(const Value& value, SchemaWhere& where) const override {
    if (!value.is_map()) schema_violation(where, expected_, value);
    check_entries(
        value.as_map(), where,
        [this](const std::string& key) -> const Schema& {
          // The content drives the lookup, so a known key that is absent is not reported and an
          // empty mapping passes. With a repeated field key the first one wins.
          for (const schema::Field& field : fields_) {
            if (field.key == key) return field.schema;
          }
          // When this is null, `check_entries` refuses the key.
          return others_;
        },
        known_keys());
    return value;
  }
  bool claims(const Value& value) const override { return value.is_map(); }
  std::string expected() const override { return expected_; }

 private:
  std::string known_keys() const {
    std::string keys;
    for (const schema::Field& field : fields_) keys += (keys.empty() ? "" : ", ") + field.key;
    return "one of: " + keys;
  }
  std::string expected_;
  std::vector<schema::Field> fields_;
  Schema others_;
};

class OneOfNode : public SchemaNode {
 public:
  explicit OneOfNode(std::vector<Schema> alternatives) : alternatives_(std::move(alternatives)) {}
  Value check(const Value& value, SchemaWhere& where) const override {
    for (const Schema& alternative : alternatives_) {
      // The first claim is final: if its check fails, later alternatives are not tried. Of two
      // list schemas in one `one_of`, only the first can ever apply.
      if (alternative->claims(value)) return alternative->check(value, where);
    }
    schema_violation(where, expected(), value);
  }
  bool claims(const Value& value) const override {
    for (const Schema& alternative : alternatives_) {
      if (alternative->claims(value)) return true;
    }
    return false;
  }
  std::string expected() const override {
    std::string text;
    for (size_t i = 0; i < alternatives_.size(); ++i) {
      // Three alternatives read "a, b or c", and two read "a or b".
      if (i > 0) text += i + 1 == alternatives_.size() ? " or " : ", ";
      text += alternatives_[i]->expected();
    }
    return text;
  }

 private:
  std::vector<Schema> alternatives_;
};

class ConvertedNode : public SchemaNode {
 public:
  ConvertedNode(std::string expected, std::function<Value(const Value&)> convert)
      : expected_(std::move(expected)), convert_(std::move(convert)) {}
  Value check(const Value& value, SchemaWhere& where) const override {
    try {
      // `claims` is not consulted here, so directly under `map_of` or `list_of` the function
      // receives values of every kind and has to throw for those it cannot convert.
      return convert_(value);
    } catch (const std::exception& e) {
      // `current_exception` has to be taken inside the handler; it keeps the original failure
      // alive as the cause.
      schema_violation(where, expected_, value, std::current_exception());
    }
  }
  bool claims(const Value& value) const override {
    // Numbers, bools, lists and mappings are not claimed, so `one_of` passes them on and
    // `nothing_or` rejects them without running the conversion.
    return value.is_text() || value.is_class() || value.is_module() || value.is_object();
  }
  std::string expected() const override { return expected_; }

 private:
  std::string expected_;
  std::function<Value(const Value&)> convert_;
};

}  // namespace

std::string SchemaWhere::path_text() const {
  if (path.empty()) return "<top>";
  return fmt::format("{}", fmt::join(path, "."));
}

Value validate(const Schema& schema, const Value& content) {
  SchemaWhere where;
  // A root list or mapping is updated in place, but a converted root value is available only
  // through the result, as `content` itself is const.
  return schema->check(content, where);
}

void schema_violation(const SchemaWhere& where, std::string_view expected, const Value& got,
                      std::exception_ptr cause) {
  std::string message =
      fmt::format("{}{}: expected {}, got {}", where.mark.known() ? where.mark.str() + ": " : "",
                  where.path_text(), expected, shown(got));
  if (cause) {
    std::string reason = message_of(cause);
    // The reason follows in parentheses, and a cause without text adds none.
    if (!reason.empty()) message += " (" + reason + ")";
    // A named object, so that the cause can be attached before the throw.
    SchemaError error(message);
    error.with_cause(cause);
    throw error;
  }
  throw SchemaError(message);
}

namespace schema {

Schema any() { return std::make_shared<AnyNode>(); }
// The leading article is part of the contract with `ListOfNode`, which strips it to form the
// plural.
Schema text() { return std::make_shared<KindNode>(Value::Kind::kText, "a text"); }
Schema integer() { return std::make_shared<KindNode>(Value::Kind::kInt, "a whole number"); }
Schema boolean() { return std::make_shared<KindNode>(Value::Kind::kBool, "true or false"); }
Schema nothing_or(Schema inner) { return std::make_shared<NothingOrNode>(std::move(inner)); }
Schema list_of(Schema item) { return std::make_shared<ListOfNode>(std::move(item)); }
Schema map_of(Schema value) { return std::make_shared<MapOfNode>(std::move(value)); }
Schema one_of(std::vector<Schema> alternatives) {
  return std::make_shared<OneOfNode>(std::move(alternatives));
}
Schema converted(std::string expected, std::function<Value(const Value&)> convert) {
  return std::make_shared<ConvertedNode>(std::move(expected), std::move(convert));
}
Schema record(std::string expected, std::vector<Field> fields, Schema others) {
  return std::make_shared<RecordNode>(std::move(expected), std::move(fields), std::move(others));
}

}  // namespace schema
}  // namespace varnit
