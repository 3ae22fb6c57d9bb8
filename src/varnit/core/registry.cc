/*
 * Keeps modules of classes and named values, and turns a dotted name into one of them, loading a
 * shared library when the module is not registered yet. Imports pass through try_import(), which
 * returns a registered module before it looks at the disk, and load_plugin(), which runs the
 * library's registration function. That function calls back into the same Registry, and a base
 * class given by name starts another import, so the methods must cope with being re-entered. Names
 * are checked before they are made into paths.
 */
#include "varnit/core/registry.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>

#include "varnit/core/runtime_facts.h"

namespace varnit {

namespace {

// The ASCII ranges are compared directly, so the result does not depend on the locale, and the
// bytes of a non-ASCII letter are refused.
bool is_identifier(std::string_view part) {
  // front() below needs at least one character.
  if (part.empty()) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!letter(part.front())) return false;
  return std::all_of(part.begin(), part.end(), [&](char c) { return letter(c) || digit(c); });
}

// "a.b.c" -> "a/b/c.so"
std::string library_path_of(std::string_view dotted) {
  // Only for names that passed is_dotted_name(): with no '/' and no empty part in the name, the
  // result stays below the directory it is appended to.
  std::string path(dotted);
  std::replace(path.begin(), path.end(), '.', '/');
  return path + ".so";
}

// stat() follows symbolic links, so a link to a regular file counts. A directory with a matching
// name does not, and a path that cannot be examined counts as absent.
bool is_regular_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string describe_dirs(const std::vector<std::string>& dirs) {
  if (dirs.empty()) return "no plug-in directories";
  return fmt::format("the plug-in directories {}", fmt::join(dirs, ", "));
}

// The import side reports a malformed name as ClassNotFoundError, whereas registration reports it
// as InvalidValueError.
void require_dotted_name(const std::string& dotted) {
  if (!is_dotted_name(dotted)) {
    throw ClassNotFoundError(fmt::format(
        "invalid name '{}': a module or class name is identifiers joined by '.'", dotted));
  }
}

}  // namespace

bool is_dotted_name(std::string_view name) {
  for (;;) {
    size_t dot = name.find('.');
    // When no dot is left, substr(0, npos) is the whole rest. Empty parts fail here: "a..b" leaves
    // ".b" after the first round, whose first part is "", and "a." leaves "".
    if (!is_identifier(name.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    name.remove_prefix(dot + 1);
  }
}

// ---------------------------------------------------------------------------------------------

RegisteredClass::RegisteredClass(std::string module_name, std::string name, std::string doc,
                                 ClassRef base, Factory factory)
    : module_name_(std::move(module_name)),
      name_(std::move(name)),
      doc_(std::move(doc)),
      base_(std::move(base)),
      factory_(std::move(factory)) {}

// Classes are compared by address, not by name, and a class counts as its own subclass. The walk
// ends because base_ is set only in the constructor, so a chain cannot loop.
bool RegisteredClass::is_subclass_of(const ClassInfo& base) const {
  for (const ClassInfo* c = this; c;) {
    // Compared before the cast, so a base that is some other kind of ClassInfo can still match,
    // although the walk cannot go beyond it.
    if (c == &base) return true;
    auto registered = dynamic_cast<const RegisteredClass*>(c);
    c = registered ? registered->base_.get() : nullptr;
  }
  return false;
}

ObjectRef RegisteredClass::make(const Map& kwargs) const {
  // Calling an empty std::function would throw std::bad_function_call; the base class raises the
  // documented NotImplementedError instead.
  if (!factory_) return ClassInfo::make(kwargs);
  return factory_(kwargs);
}

// ---------------------------------------------------------------------------------------------

Module::Module(std::string name, std::string file)
    : name_(std::move(name)), file_(std::move(file)) {}

std::string Module::where() const {
  return file_.empty() ? "built in" : fmt::format("loaded from {}", file_);
}

// The reference points into this module's own map, so the caller must keep the module alive while
// using it.
const Value& Module::attribute(std::string_view name) const {
  const Value* found = attributes_.find(name);
  if (!found) {
    throw MissingAttributeError(
        fmt::format("module '{}' ({}) has no attribute '{}'", name_, where(), name));
  }
  return *found;
}

ClassRef Module::get_class(std::string_view name) const {
  const Value* found = attributes_.find(name);
  if (!found) {
    throw MissingAttributeError(
        fmt::format("module '{}' ({}) has no class '{}'", name_, where(), name));
  }
  // Classes and plain values share one map, so a name that is found may still hold something else.
  if (!found->is_class()) {
    throw WrongTypeError(
        fmt::format("'{}.{}' is not a class but a {}", name_, name, found->type_name()));
  }
  return found->as_class();
}

// ---------------------------------------------------------------------------------------------

Registry& Registry::global() {
  // Never destroyed: plug-in objects may outlive static destruction.
  static Registry* registry = new Registry;
  return *registry;
}

// Gives the add functions a module they can change. While a plug-in registers itself, this finds
// the entry load_plugin() has just made, so its classes land in the module that carries the
// library's path. A module created here has an empty path and counts as built in.
std::shared_ptr<Module> Registry::module_for_update(const std::string& dotted) {
  if (!is_dotted_name(dotted)) {
    throw InvalidValueError(fmt::format("invalid module name '{}'", dotted));
  }
  auto it = modules_.find(dotted);
  if (it == modules_.end()) it = modules_.emplace(dotted, std::make_shared<Module>(dotted)).first;
  return it->second;
}

ModulePtr Registry::add_module(const std::string& dotted) { return module_for_update(dotted); }

ClassRef Registry::resolve_base(const BaseClass& base) {
  // A handle wins over a name; with neither, the null handle returned here means "no base".
  if (base.ref_ || base.dotted_.empty()) return base.ref_;
  Value found = import_from_name(base.dotted_);
  if (!found.is_class()) {
    throw WrongTypeError(
        fmt::format("base '{}' is not a class but a {}", base.dotted_, found.type_name()));
  }
  return found.as_class();
}

// The class becomes visible only in the last step, so a refused name or a base that cannot be
// imported leaves no class behind. The module itself is registered first and stays.
ClassRef Registry::add_class(const std::string& module, const std::string& name, std::string doc,
                             BaseClass base, Factory factory) {
  auto target = module_for_update(module);
  if (!is_identifier(name)) {
    throw InvalidValueError(fmt::format("invalid class name '{}' in module '{}'", name, module));
  }
  // This also catches a value of the same name, as both kinds live in attributes_.
  if (target->attributes_.contains(name)) {
    throw InvalidValueError(fmt::format("'{}.{}' is already registered", module, name));
  }
  auto cls = std::make_shared<const RegisteredClass>(module, name, std::move(doc),
                                                     resolve_base(base), std::move(factory));
  target->attributes_.set(name, Value(ClassRef(cls)));
  return cls;
}

void Registry::add_value(const std::string& module, const std::string& name, Value value) {
  auto target = module_for_update(module);
  if (!is_identifier(name)) {
    throw InvalidValueError(fmt::format("invalid value name '{}' in module '{}'", name, module));
  }
  if (target->attributes_.contains(name)) {
    throw InvalidValueError(fmt::format("'{}.{}' is already registered", module, name));
  }
  target->attributes_.set(name, std::move(value));
}

ModulePtr Registry::find_module(std::string_view dotted) const {
  auto it = modules_.find(dotted);
  return it == modules_.end() ? nullptr : it->second;
}

// The handle is moved out before the entry is erased, so the module lives on with the caller and
// can go to put_back_module().
std::shared_ptr<Module> Registry::take_module(std::string_view dotted) {
  auto it = modules_.find(dotted);
  if (it == modules_.end()) return nullptr;
  std::shared_ptr<Module> taken = std::move(it->second);
  modules_.erase(it);
  return taken;
}

void Registry::put_back_module(std::shared_ptr<Module> module) {
  std::string name = module->name();
  // insert_or_assign replaces a module registered in the meantime, where emplace would keep it.
  modules_.insert_or_assign(std::move(name), std::move(module));
}

ModulePtr Registry::load_plugin(const std::string& dotted, const std::string& file) {
  // RTLD_NOW: an unresolved symbol fails here, with the loader's reason, not at a later call.
  void* library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    // Read once, because dlerror() also clears the message it returns.
    const char* reason = dlerror();
    throw PluginLoadError(fmt::format("cannot load plug-in module '{}' from {}: {}", dotted, file,
                                      reason ? reason : "unknown reason"));
  }
  auto registration =
      reinterpret_cast<PluginRegistration>(dlsym(library, kPluginRegistrationSymbol));
  if (!registration) {
    throw ClassNotFoundError(fmt::format("plug-in library {} of module '{}' does not export {}",
                                         file, dotted, kPluginRegistrationSymbol));
  }
  // Registered before the plug-in runs, so an import of itself from its registration finds it.
  auto module = std::make_shared<Module>(dotted, file);
  // try_import() has already established that the name is not registered, so this inserts a new
  // entry.
  modules_.emplace(dotted, module);
  try {
    registration(*this);
  } catch (...) {
    // A module whose registration failed is not left half-registered; a later import retries.
    modules_.erase(dotted);
    // Rethrown unchanged, so callers see the type that the registration raised.
    throw;
  }
  // The library handle is not closed: factories and objects from the plug-in run code that lives
  // in it.
  return module;
}

ModulePtr Registry::try_import(const std::string& dotted, const std::vector<std::string>& dirs) {
  // A registered module hides any library of the same name.
  if (auto known = find_module(dotted)) return known;
  std::string relative = library_path_of(dotted);
  for (const auto& dir : dirs) {
    std::string file = dir + "/" + relative;
    // The first directory with the file decides. If loading it fails, the exception leaves the
    // loop and later directories are not tried.
    if (is_regular_file(file)) return load_plugin(dotted, file);
  }
  return nullptr;
}

ModulePtr Registry::import_module(const std::string& dotted) {
  require_dotted_name(dotted);
  std::vector<std::string> dirs = plugin_directories();
  if (auto module = try_import(dotted, dirs)) return module;
  throw ClassNotFoundError(fmt::format("no module named '{}' (looked for {} in {})", dotted,
                                       library_path_of(dotted), describe_dirs(dirs)));
}

// For "pkg.leaves.Leaf" the owner is "pkg.leaves" and the attribute "Leaf". For "pkg.leaves" the
// owner "pkg" is tried first, and if that gives nothing the whole name is tried as a module.
Value Registry::import_from_name(const std::string& dotted) {
  require_dotted_name(dotted);
  size_t dot = dotted.rfind('.');
  // A name without a dot has no owner, so it can only be a module.
  if (dot == std::string::npos) return Value(ModuleRef(import_module(dotted)));
  std::string owner_name = dotted.substr(0, dot);
  std::string attribute = dotted.substr(dot + 1);
  std::vector<std::string> dirs = plugin_directories();
  // "a.b.C": an attribute of module "a.b" wins over a module "a.b.C".
  ModulePtr owner = try_import(owner_name, dirs);
  if (owner) {
    if (const Value* found = owner->find_attribute(attribute)) return *found;
  }
  if (auto module = try_import(dotted, dirs)) return Value(ModuleRef(module));
  if (owner) return owner->attribute(attribute);  // not there: throws MissingAttributeError
  throw ClassNotFoundError(
      fmt::format("cannot import '{}': no module named '{}' or '{}' (looked for {} and {} in {})",
                  dotted, owner_name, dotted, library_path_of(owner_name), library_path_of(dotted),
                  describe_dirs(dirs)));
}

Value import_from_name(const std::string& dotted) {
  return Registry::global().import_from_name(dotted);
}

ModulePtr import_module(const std::string& dotted) {
  return Registry::global().import_module(dotted);
}

}  // namespace varnit
