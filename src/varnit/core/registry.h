// The process-wide registry of modules and classes, keyed by dotted name ("oskera.clean" and
// "DeviceClean"), and the import of names through it.
//
// Built-in classes are registered by their own library's load function. A module that is not
// registered yet is loaded as a plug-in: the shared library named after it ("a.b.c" is
// "a/b/c.so") in the first plug-in directory that has it (see plugin_directories()). Only names of
// dotted identifiers are accepted, so a name can never reach outside those directories. A plug-in
// library exports
//
//   extern "C" void wispen_register_plugin(varnit::Registry& registry);
//
// which registers its classes, e.g.
//
//   registry.add_class<DeviceClean>("oskera.clean", "DeviceClean", "Cleans a device.",
//                                   "varnit.wispen.bases.BaseCleaner");
//
// Plug-in libraries stay loaded for the life of the process. The registry is not synchronised:
// the process starts no threads.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "varnit/core/value.h"

namespace varnit {

class Registry;

/// The symbol a plug-in library exports, and its type.
inline constexpr const char* kPluginRegistrationSymbol = "wispen_register_plugin";
using PluginRegistration = void (*)(Registry&);

/// A plug-in library that the dynamic loader cannot load (not a library, or a library it needs is
/// missing); told apart from an OsError that a plug-in's own registration raises.
VARNIT_ERROR_KIND(PluginLoadError, OsError);

/// Makes an object of a class from keyword arguments.
using Factory = std::function<ObjectRef(const Map& kwargs)>;

/// Whether `name` is one or more identifiers joined by '.' (ASCII letters, digits, '_'; no
/// identifier starts with a digit).
bool is_dotted_name(std::string_view name);

/// A class known to the registry.
class RegisteredClass final : public ClassInfo {
 public:
  RegisteredClass(std::string module_name, std::string name, std::string doc, ClassRef base,
                  Factory factory);

  const std::string& name() const override { return name_; }
  const std::string& module_name() const override { return module_name_; }
  const std::string& doc() const override { return doc_; }
  /// The registered base class, or null.
  const ClassRef& base() const { return base_; }
  bool is_subclass_of(const ClassInfo& base) const override;
  /// Makes an object through the factory; NotImplementedError when the class has none.
  ObjectRef make(const Map& kwargs) const override;

 private:
  std::string module_name_;
  std::string name_;
  std::string doc_;
  ClassRef base_;
  Factory factory_;
};

/// A module known to the registry: its classes and named values, in registration order.
class Module final : public ModuleInfo {
 public:
  /// `file` is the plug-in library it was loaded from, "" for a built-in module.
  explicit Module(std::string name, std::string file = "");

  const std::string& name() const override { return name_; }
  /// The plug-in library the module was loaded from, "" for a built-in module.
  const std::string& file() const { return file_; }
  /// The attribute `name` (a class or a named value); MissingAttributeError when missing.
  const Value& attribute(std::string_view name) const;
  /// The attribute `name`, or null.
  const Value* find_attribute(std::string_view name) const { return attributes_.find(name); }
  /// The class `name`; MissingAttributeError when missing, WrongTypeError when not a class.
  ClassRef get_class(std::string_view name) const override;
  /// Names of the attributes in registration order.
  std::vector<std::string> attribute_names() const { return attributes_.keys(); }

 private:
  friend class Registry;
  std::string where() const;

  std::string name_;
  std::string file_;
  Map attributes_;
};

using ModulePtr = std::shared_ptr<const Module>;

/// A base class given by handle or by dotted name ("varnit.wispen.bases.BaseCleaner"), or none.
class BaseClass {
 public:
  BaseClass() = default;
  BaseClass(std::nullptr_t) {}
  BaseClass(ClassRef ref) : ref_(std::move(ref)) {}
  BaseClass(std::string dotted) : dotted_(std::move(dotted)) {}
  BaseClass(const char* dotted) : dotted_(dotted) {}

 private:
  friend class Registry;
  ClassRef ref_;
  std::string dotted_;
};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  /// The process-wide registry.
  static Registry& global();

  /// Registers module `dotted` (if new) and returns it; InvalidValueError for a bad name.
  ModulePtr add_module(const std::string& dotted);

  /// Registers class `name` in module `module` (registering the module if new). `base` by dotted
  /// name is imported now. An empty factory makes a class that makes no objects (an abstract
  /// base). Throws InvalidValueError for a bad or already registered name, WrongTypeError when
  /// `base` names no class, and what importing `base` throws.
  ClassRef add_class(const std::string& module, const std::string& name, std::string doc,
                     BaseClass base = {}, Factory factory = {});

  /// As above for the C++ type `T` (a varnit::Object); without a factory, a `T` constructible
  /// from `const Map&` is made from the keyword arguments.
  template <typename T>
  ClassRef add_class(const std::string& module, const std::string& name, std::string doc,
                     BaseClass base = {}, Factory factory = {}) {
    static_assert(std::is_base_of_v<Object, T>, "registered classes make varnit::Object objects");
    if constexpr (std::is_constructible_v<T, const Map&>) {
      if (!factory)
        factory = [](const Map& kwargs) -> ObjectRef { return std::make_shared<T>(kwargs); };
    }
    return add_class(module, name, std::move(doc), std::move(base), std::move(factory));
  }

  /// Sets the named value `name` of module `module` (registering the module if new);
  /// InvalidValueError for a bad or already registered name.
  void add_value(const std::string& module, const std::string& name, Value value);

  /// The registered module `dotted`, or null; never loads a plug-in.
  ModulePtr find_module(std::string_view dotted) const;

  /// Takes module `dotted` out of the registry, so that the next import registers or loads it
  /// anew, and returns it (null when it was not registered). For tests, which give it back with
  /// put_back_module(). Throws nothing.
  std::shared_ptr<Module> take_module(std::string_view dotted);
  /// Registers `module` under its name again, in place of whatever was registered there since it
  /// was taken out; for tests. Throws nothing.
  void put_back_module(std::shared_ptr<Module> module);

  /// The module `dotted`, loading its plug-in library when not registered yet. Throws
  /// ClassNotFoundError for a bad name or when no plug-in directory has the library (naming the
  /// directories searched), PluginLoadError when the library cannot be loaded (with the loader's
  /// reason), and whatever the plug-in's registration throws.
  ModulePtr import_module(const std::string& dotted);

  /// The object that `dotted` names: a class ("module.Class") or named value as a Value holding
  /// it, else a module ("a.b") as a Value holding a ModuleRef. Throws ClassNotFoundError for a bad
  /// name or when no module is found, MissingAttributeError when the module is found but has no
  /// such attribute, PluginLoadError when a plug-in library cannot be loaded.
  Value import_from_name(const std::string& dotted);

 private:
  std::shared_ptr<Module> module_for_update(const std::string& dotted);
  // The module if registered or loadable, null when no plug-in directory has its library.
  ModulePtr try_import(const std::string& dotted, const std::vector<std::string>& dirs);
  ModulePtr load_plugin(const std::string& dotted, const std::string& file);
  ClassRef resolve_base(const BaseClass& base);

  std::map<std::string, std::shared_ptr<Module>, std::less<>> modules_;
};

/// Registry::global().import_from_name(dotted).
Value import_from_name(const std::string& dotted);
/// Registry::global().import_module(dotted).
ModulePtr import_module(const std::string& dotted);

}  // namespace varnit
