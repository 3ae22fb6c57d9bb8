/*
 * Builds cleaner objects out of keyword maps and gives cleaners their default behaviour.
 * WispenFactory::call settles on a class, constructs the object from the remaining keywords and
 * then stores the class handle in it. class_name and class_doc read that handle, as does the error
 * text of field, so their answers depend on whether the factory has finished.
 */
#include "wispen/cleaner_base/cleaner_base.h"

#include <fmt/format.h>

#include "varnit/core/error.h"

namespace wispen {

varnit::Logger& bases_logger() { return varnit::get_logger(kBasesLogger); }

BaseCleaner::BaseCleaner(const varnit::Map& kwargs) : fields_(kwargs) {}

void BaseCleaner::clean(const CleanArguments&) {}

varnit::FullArgSpec BaseCleaner::clean_argspec() const { return {.args = {"device"}}; }

std::string BaseCleaner::class_name() const { return class_ ? class_->name() : "BaseCleaner"; }

std::string BaseCleaner::class_doc() const { return class_ ? class_->doc() : ""; }

const varnit::Value& BaseCleaner::field(std::string_view name) const {
  const varnit::Value* value = fields_.find(name);
  if (!value) {
    throw varnit::MissingAttributeError(
        fmt::format("'{}' object has no attribute '{}'", class_name(), name));
  }
  return *value;
}

varnit::ObjectRef WispenFactory::call(const varnit::ClassRef& called, const varnit::List& args,
                                      const varnit::Map& kwargs) {
  if (!called) throw varnit::WrongTypeError("no class to make an object of");
  varnit::ClassRef to_build = called;
  // A copy, because `class` is erased from it below and the caller's map must stay whole.
  varnit::Map rest(kwargs);
  if (const varnit::Value* given = kwargs.find("class")) {
    if (!given->is_class()) {
      throw varnit::WrongTypeError(
          fmt::format("issubclass() arg 1 must be a class, not '{}'", given->type_name()));
    }
    if (!given->as_class()->is_subclass_of(*called)) {
      throw varnit::WrongTypeError(fmt::format("'{}' is not a subclass of class '{}'",
                                               given->as_class()->dotted_name(),
                                               called->dotted_name()));
    }
    to_build = given->as_class();
    rest.erase("class");
  }
  // Checked once the class is settled, so the message names the class to be made: "BaseCleaner()
  // takes no positional arguments but 1 was given".
  if (!args.empty()) {
    throw varnit::WrongTypeError(fmt::format("{}() takes no positional arguments but {} {} given",
                                             to_build->name(), args.size(),
                                             args.size() == 1 ? "was" : "were"));
  }
  // BaseCleaner itself is made here, whoever registered its handle.
  varnit::ObjectRef made =
      to_build == base_cleaner_class() ? std::make_shared<BaseCleaner>(rest) : to_build->make(rest);
  // Possible only once the object exists: within a constructor, the base class_name() still
  // answers "BaseCleaner".
  if (auto* cleaner = dynamic_cast<BaseCleaner*>(made.get())) cleaner->class_ = to_build;
  return made;
}

}  // namespace wispen
