// A small schema mechanism for YAML content: shapes of mappings, lists and scalars, with
// conversions (a module name into the module itself, say).
//
// A schema is a tree of nodes. Validation walks the content and the schema together; mappings and
// lists are changed in place (a converted value replaces the original under its key), so the
// validated content keeps the identity and the source marks of its entries. A violation is a
// `SchemaError` whose message names where the value was read (file:line:column, when known), its
// key path from the top ("cleaners.MyCleaner.devices") and what was expected, e.g.
//   clean.yaml:4:5: cleaners.MyCleaner.devices: expected a list of texts, got str 'R1'
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "varnit/core/error.h"
#include "varnit/core/value.h"

namespace varnit {

/// Content that does not have the shape its schema asks for.
VARNIT_ERROR_KIND(SchemaError, InvalidValueError);

/// Where a value under validation sits: its key path from the top and the nearest source mark.
struct SchemaWhere {
  std::vector<std::string> path;
  Mark mark;
  /// The path joined with "." ("<top>" for the top itself).
  std::string path_text() const;
};

class SchemaNode {
 public:
  virtual ~SchemaNode() = default;
  /// Checks `value` found at `where` and returns it, converted; throws SchemaError.
  virtual Value check(const Value& value, SchemaWhere& where) const = 0;
  /// Whether this node speaks for values of `value`'s kind (used to pick among alternatives).
  virtual bool claims(const Value& value) const = 0;
  /// What the node accepts, as messages say it ("a list of texts").
  virtual std::string expected() const = 0;
};
using Schema = std::shared_ptr<const SchemaNode>;

/// Validates `content` against `schema`; returns the validated, converted content. SchemaError.
Value validate(const Schema& schema, const Value& content);

/// Throws the SchemaError for `got` at `where`, not being `expected`; `cause` is attached.
[[noreturn]] void schema_violation(const SchemaWhere& where, std::string_view expected,
                                   const Value& got, std::exception_ptr cause = nullptr);

namespace schema {

/// Any value.
Schema any();
/// A text.
Schema text();
/// A whole number (not a bool).
Schema integer();
/// True or false.
Schema boolean();
/// Nothing, or what `inner` accepts.
Schema nothing_or(Schema inner);
/// A list whose items `item` accepts.
Schema list_of(Schema item);
/// A mapping whose values `value` accepts.
Schema map_of(Schema value);
/// What the first alternative that claims the value's kind accepts; a value of a kind none claims
/// is a violation listing them all.
Schema one_of(std::vector<Schema> alternatives);
/// A value that `convert` turns into another (claims texts and handles); a failure of `convert`
/// becomes a violation with the failure as its cause and its text in the message.
Schema converted(std::string expected, std::function<Value(const Value&)> convert);

/// One known key of a record.
struct Field {
  std::string key;
  Schema schema;
};
/// A mapping with known keys, each checked by its schema when present; every other key is checked
/// by `others`, or refused when `others` is null.
Schema record(std::string expected, std::vector<Field> fields, Schema others = nullptr);

}  // namespace schema
}  // namespace varnit
