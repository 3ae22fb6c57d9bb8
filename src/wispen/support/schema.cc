/*
 * Builds the schema for clean files and resolves dotted names to modules and classes while
 * validating. The converters to_module and to_class do the importing, so validation can load code
 * and changes names into the things they name. make_clean_schema composes small shared schemas
 * from the inside out, and production_clean_schema builds the result once. translate reuses
 * to_class, so a name is resolved the same way in a clean file and outside one.
 */
#include "wispen/support/schema.h"

#include <fmt/format.h>

#include "varnit/core/registry.h"

namespace wispen::support {

namespace {

using varnit::Schema;
using varnit::Value;
using namespace varnit::schema;

// A value that is already a module passes through unchanged, so a document can be validated again
// after its names were converted.
Value to_module(const Value& value) {
  if (value.is_module()) return value;
  if (!value.is_text()) throw varnit::WrongTypeError("not a module name");
  return Value(varnit::ModuleRef(varnit::import_module(value.as_text())));
}

Value to_class(const Value& value) {
  if (value.is_class()) return value;
  if (!value.is_text()) throw varnit::WrongTypeError("not a class name");
  Value found = varnit::import_from_name(value.as_text());
  // An import by name can find something other than a class; it is refused here with its actual
  // type in the message.
  if (!found.is_class()) {
    throw varnit::WrongTypeError(
        fmt::format("'{}' is a {}, not a class", value.as_text(), found.type_name()));
  }
  return found;
}

Schema make_clean_schema() {
  Schema names = nothing_or(list_of(text()));
  Schema image_list = list_of(text());
  Schema role_specification = record("a role specification",
                                     {{"base_dir", nothing_or(text())},
                                      {"include", nothing_or(text())},
                                      {"exclude", nothing_or(text())},
                                      {"transfer_options", nothing_or(map_of(any()))},
                                      {"file", nothing_or(one_of({text(), image_list}))}},
                                     any());
  // A role value of another kind is left alone by image loading.
  Schema role_value = one_of({text(), image_list, role_specification, any()});
  // Images may be absent, one text, a list of texts, or a mapping from names to role values, which
  // themselves may be a text, a list or a full specification.
  Schema images = nothing_or(one_of({text(), image_list, map_of(role_value)}));
  Schema clean_settings = nothing_or(record("device clean settings", {{"images", images}}, any()));
  // Shared by cleaners and bring-up settings, so both resolve module names alike.
  Schema module = converted("the dotted name of an importable module", to_module);

  Schema cleaner = record("a cleaner definition",
                          {{"module", module},
                           {"class", converted("a class or the dotted name of one", to_class)},
                           {"devices", names},
                           {"platforms", names},
                           {"groups", names}},
                          any());
  Schema group =
      record("a group definition",
             {{"devices", names}, {"platforms", names}, {"os", names}, {"images", images}}, any());
  // Entries that are not mappings are left for the loader, which passes over them.
  Schema bringup_entry = one_of({record("bring-up settings", {{"module", module}}, any()), any()});

  // Devices and platforms take the same settings. Entries of clean_devices are texts or lists of
  // texts, one level deep and no deeper.
  return record("a clean file",
                {{"devices", map_of(clean_settings)},
                 {"cleaners", map_of(cleaner)},
                 {"groups", map_of(group)},
                 {"platforms", map_of(clean_settings)},
                 {"clean_devices", list_of(one_of({text(), list_of(text())}))},
                 {"bringup", map_of(bringup_entry)}},
                any());
}

}  // namespace

const Schema& production_clean_schema() {
  // Built on the first call, and the language makes that safe when several threads arrive
  // together; later calls return the same object.
  static const Schema schema = make_clean_schema();
  return schema;
}

// as_class() is sure to find a class, because to_class either returns one or throws.
varnit::ClassRef translate(const std::string& name) { return to_class(Value(name)).as_class(); }

std::set<std::string, std::less<>>& allowed_virtual_device_types() {
  // Left on the heap so that the set can still be used while other static objects are destroyed at
  // exit. Callers get the one shared set itself, without any locking here, and std::less<> allows
  // lookups by string_view.
  static auto* types = new std::set<std::string, std::less<>>();  // never freed
  return *types;
}

}  // namespace wispen::support
