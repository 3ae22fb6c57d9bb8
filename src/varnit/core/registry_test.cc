/*
 * Tests registration, import and plug-in loading. Most tests build their own Registry, so what one
 * registers is not seen by another; only the last uses the process-wide one. Plug-in tests point
 * WISPEN_PLUGIN_PATH at a directory of built libraries or at a temporary one, and must register
 * the host base class before the sample plug-in can load.
 */
#include "varnit/core/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "varnit/testing/test_helpers.h"
#include "varnit/testing/test_plugins/sample_base.h"

namespace varnit {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;

// A class registered by the host as the base that the sample plug-in's SampleClass derives from.
void register_host_base(Registry& registry) {
  registry.add_class<wispen_test::SampleBase>("wispen_test.host", "HostBase", "Host base.");
}

// Being constructible from a Map, it gets its factory from the add_class<T>() template. The size
// it reads from the arguments shows that they reached the constructor.
class Thing : public Object {
 public:
  explicit Thing(const Map& kwargs) : size(kwargs.get("size", 0).as_int()) {}
  std::string type_name() const override { return "Thing"; }
  int64_t size;
};

// Points WISPEN_PLUGIN_PATH at `value` for one scope.
struct PluginPath : wispen_test::ScopedEnv {
  explicit PluginPath(const std::string& value) : ScopedEnv("WISPEN_PLUGIN_PATH", value) {}
};
using wispen_test::TempDir;

using wispen_test::failure_message;

// The base is given as a handle for Middle and as a dotted name for Leaf, so both forms of
// BaseClass are covered.
TEST(RegistryTest, BuiltInClassesByNameWithDocFactoryAndBaseChain) {
  Registry registry;
  // The overload without a type adds no factory, which makes Root abstract.
  ClassRef root = registry.add_class("pkg.bases", "Root", "The root.");
  ClassRef middle = registry.add_class<Thing>("pkg.bases", "Middle", "", root);
  ClassRef leaf = registry.add_class<Thing>("pkg.leaves", "Leaf", "A leaf.", "pkg.bases.Middle");
  ClassRef unrelated = registry.add_class<Thing>("pkg.leaves", "Unrelated", "");

  Value found = registry.import_from_name("pkg.leaves.Leaf");
  ASSERT_TRUE(found.is_class());
  EXPECT_EQ(found.as_class(), leaf);
  EXPECT_EQ(leaf->name(), "Leaf");
  EXPECT_EQ(leaf->module_name(), "pkg.leaves");
  EXPECT_EQ(leaf->dotted_name(), "pkg.leaves.Leaf");
  EXPECT_EQ(leaf->doc(), "A leaf.");
  EXPECT_EQ(middle->doc(), "");  // its own text only, not its base's

  // Covers the class itself, one step up and two steps up; the reverse direction and a class
  // without a base must fail.
  EXPECT_TRUE(leaf->is_subclass_of(*leaf));
  EXPECT_TRUE(leaf->is_subclass_of(*middle));
  EXPECT_TRUE(leaf->is_subclass_of(*root));
  EXPECT_FALSE(root->is_subclass_of(*leaf));
  EXPECT_FALSE(unrelated->is_subclass_of(*root));

  Map kwargs{{"size", 4}};
  auto made = std::dynamic_pointer_cast<Thing>(leaf->make(kwargs));
  ASSERT_TRUE(made);
  EXPECT_EQ(made->size, 4);
  EXPECT_THROW(root->make({}), NotImplementedError);  // no factory: an abstract base

  // "pkg" is not a module here, so the import falls back to taking the whole name as one.
  Value module = registry.import_from_name("pkg.leaves");
  ASSERT_TRUE(module.is_module());
  EXPECT_EQ(module.as_module()->get_class("Unrelated"), unrelated);
  EXPECT_EQ(registry.import_module("pkg.bases")->get_class("Root"), root);
}

TEST(RegistryTest, RegistrationRefusesBadAndRepeatedNames) {
  Registry registry;
  registry.add_class<Thing>("pkg.mod", "Thing", "");
  registry.add_value("pkg.mod", "LIMIT", 3);
  EXPECT_THROW(registry.add_class<Thing>("pkg.mod", "Thing", ""), InvalidValueError);
  // Classes and values share one set of names, so a value cannot take the name of a class.
  EXPECT_THROW(registry.add_value("pkg.mod", "Thing", 1), InvalidValueError);
  EXPECT_THROW(registry.add_class<Thing>("pkg/mod", "X", ""), InvalidValueError);
  // A dotted name is valid for a module, but a class name must be a single identifier.
  EXPECT_THROW(registry.add_class<Thing>("pkg.mod", "a.b", ""), InvalidValueError);
  // The base name resolves, but to the integer 3 rather than to a class.
  EXPECT_THROW(registry.add_class<Thing>("pkg.mod", "Y", "", "pkg.mod.LIMIT"), WrongTypeError);
  EXPECT_EQ(registry.import_from_name("pkg.mod.LIMIT").as_int(), 3);
  EXPECT_THROW(registry.import_module("pkg.mod")->get_class("LIMIT"), WrongTypeError);
}

TEST(RegistryTest, NamesThatAreNotDottedIdentifiersAreRefused) {
  // A file that a path-like name could reach if names were joined into paths unchecked.
  TempDir dir;
  // Joined unchecked, "../evil" would give "plugins/../evil.so", which is this file.
  dir.write("evil.so", "not a library");
  dir.write("plugins/keep", "");
  PluginPath path((dir.path / "plugins").string());
  Registry registry;
  // Covers empty parts, path separators, leading digits, blanks, a trailing newline and a
  // non-ASCII letter.
  for (const char* name : {"", ".", "..", "../evil", "a/b", "a..b", ".a", "a.", "1a", "a.2b", "a b",
                           "a-b", "a.b\n", "/etc/passwd", "évil"}) {
    std::string message =
        failure_message<ClassNotFoundError>([&] { registry.import_from_name(name); });
    // The message must quote the name exactly as given, even when it is empty.
    EXPECT_THAT(message, HasSubstr(std::string("'") + name + "'")) << name;
    EXPECT_THROW(registry.import_module(name), ClassNotFoundError) << name;
  }
  for (const char* name : {"a", "_a", "A1.b_2._c", "x.Y"}) EXPECT_TRUE(is_dotted_name(name));
}

TEST(RegistryTest, LoadsAPluginByDottedNameAndMakesItsObjects) {
  PluginPath path(WISPEN_TEST_PLUGIN_DIR);
  Registry registry;
  // Registered before the import, because the plug-in names this class as the base of SampleClass.
  ClassRef host_base =
      registry.add_class<wispen_test::SampleBase>("wispen_test.host", "HostBase", "Host base.");

  Value found = registry.import_from_name("wispen_test.sample.SampleClass");
  ASSERT_TRUE(found.is_class());
  ClassRef sample = found.as_class();
  EXPECT_EQ(sample->dotted_name(), "wispen_test.sample.SampleClass");
  EXPECT_EQ(sample->doc(), "A sample plug-in class.");
  EXPECT_TRUE(sample->is_subclass_of(*host_base));
  // The library is already loaded, so this import and the next are answered from the registered
  // module.
  ClassRef other = registry.import_from_name("wispen_test.sample.OtherClass").as_class();
  EXPECT_FALSE(other->is_subclass_of(*host_base));
  EXPECT_EQ(registry.import_from_name("wispen_test.sample.GREETING").as_text(), "hello");

  auto module = registry.find_module("wispen_test.sample");
  ASSERT_TRUE(module);
  // The path is the directory, a slash, and the name with its dots turned into slashes.
  EXPECT_EQ(module->file(), std::string(WISPEN_TEST_PLUGIN_DIR) + "/wispen_test/sample.so");
  EXPECT_EQ(registry.import_from_name("wispen_test.sample").as_module(), module);

  auto object = std::dynamic_pointer_cast<wispen_test::SampleBase>(
      sample->make(Map{{"greeting", "hi"}, {"count", 3}}));
  ASSERT_TRUE(object);
  // "hi" repeated three times, so both keyword arguments reached the object.
  EXPECT_EQ(object->greet(), "hihihi");

  // Thrown inside the plug-in, caught by its type here.
  try {
    // The greeting is left out, which the class refuses. Catching the error by type shows that
    // host and plug-in agree on the exception's type across the library boundary.
    sample->make(Map{{"count", 2}});
    ADD_FAILURE() << "no failure";
  } catch (const InvalidValueError& e) {
    EXPECT_THAT(e.what(), HasSubstr("greeting"));
  }
}

TEST(RegistryTest, PluginWhoseRegistrationFailsIsNotLeftRegistered) {
  PluginPath path(WISPEN_TEST_PLUGIN_DIR);
  Registry registry;  // lacks the host base that SampleClass names
  std::string message = failure_message<ClassNotFoundError>(
      [&] { registry.import_from_name("wispen_test.sample.SampleClass"); });
  EXPECT_THAT(message, HasSubstr("wispen_test.host"));
  // The failed registration must leave no entry, or the retry below would find a half-filled
  // module instead of running the registration again.
  EXPECT_FALSE(registry.find_module("wispen_test.sample"));

  register_host_base(registry);
  EXPECT_TRUE(registry.import_from_name("wispen_test.sample.SampleClass").is_class());
}

// Each failure has its own error type: no library, no such attribute, a file the loader refuses,
// and a library without the registration symbol.
TEST(RegistryTest, ImportFailuresNameWhatWasSoughtAndWhere) {
  TempDir dir;
  dir.write("corrupt/bad.so", std::string(4096, 'x'));  // long enough to have a header
  std::string dirs = std::string(WISPEN_TEST_PLUGIN_DIR) + ":" + dir.path.string();
  PluginPath path(dirs);
  Registry registry;
  register_host_base(registry);

  std::string missing_module = failure_message<ClassNotFoundError>(
      [&] { registry.import_from_name("wispen_test.absent.Thing"); });
  // The message must give the module, the relative library path and both directories searched.
  EXPECT_THAT(missing_module,
              AllOf(HasSubstr("wispen_test.absent"), HasSubstr("wispen_test/absent.so"),
                    HasSubstr(WISPEN_TEST_PLUGIN_DIR), HasSubstr(dir.path.string())));
  EXPECT_THROW(registry.import_module("wispen_test.absent"), ClassNotFoundError);

  std::string missing_class = failure_message<MissingAttributeError>(
      [&] { registry.import_from_name("wispen_test.sample.NoSuchClass"); });
  // Here the module was found, so the message names the library it came from instead of the
  // directories.
  EXPECT_THAT(missing_class, AllOf(HasSubstr("wispen_test.sample"), HasSubstr("NoSuchClass"),
                                   HasSubstr("sample.so")));
  EXPECT_THROW(registry.import_module("wispen_test.sample")->get_class("NoSuchClass"),
               MissingAttributeError);

  std::string corrupt =
      failure_message<PluginLoadError>([&] { registry.import_from_name("corrupt.bad.Thing"); });
  EXPECT_THAT(corrupt,
              AllOf(HasSubstr("corrupt.bad"), HasSubstr(dir.path.string() + "/corrupt/bad.so"),
                    HasSubstr("ELF")));  // the loader's own reason

  std::string unregistered = failure_message<ClassNotFoundError>(
      [&] { registry.import_module("wispen_test.no_registration"); });
  EXPECT_THAT(unregistered, HasSubstr("wispen_register_plugin"));
}

TEST(RegistryTest, FirstPluginDirectoryWithTheLibraryWins) {
  TempDir dir;
  // Enough to be picked as a regular file, but the loader must refuse it.
  dir.write("wispen_test/sample.so", "shadowing copy that is not a library");
  Registry registry;
  register_host_base(registry);
  {
    PluginPath path(std::string(WISPEN_TEST_PLUGIN_DIR) + ":" + dir.path.string());
    EXPECT_TRUE(registry.import_from_name("wispen_test.sample.SampleClass").is_class());
  }
  // A new registry is needed: the first one already holds the module and would not look at the
  // directories again.
  Registry second;
  PluginPath path(dir.path.string() + ":" + WISPEN_TEST_PLUGIN_DIR);
  // The bad copy comes first and its failure is final, with no fallback to the good library behind
  // it.
  EXPECT_THROW(second.import_module("wispen_test.sample"), PluginLoadError);
}

TEST(RegistryTest, NeverLoadsFromTheWorkingDirectory) {
  // The working directory holds the sample library, so a search relative to it would succeed. Each
  // value below is empty or names that directory in relative form.
  wispen_test::ScopedCwd cwd(WISPEN_TEST_PLUGIN_DIR);
  Registry registry;
  register_host_base(registry);
  for (const char* value : {"", ":", ".", "./", "wispen_test/.."}) {
    PluginPath path(value);
    EXPECT_THROW(registry.import_module("wispen_test.sample"), ClassNotFoundError) << value;
  }
}

TEST(RegistryTest, ATakenModuleIsLoadedAnewAndPuttingItBackRestoresIt) {
  PluginPath path(WISPEN_TEST_PLUGIN_DIR);
  Registry registry;
  register_host_base(registry);
  ModulePtr first = registry.import_module("wispen_test.sample");
  std::shared_ptr<Module> taken = registry.take_module("wispen_test.sample");
  EXPECT_EQ(taken, first);
  EXPECT_EQ(registry.find_module("wispen_test.sample"), nullptr);
  EXPECT_EQ(registry.take_module("wispen_test.sample"), nullptr);

  ModulePtr again = registry.import_module("wispen_test.sample");
  // `first` is still held, so the new module cannot have been given the same address.
  EXPECT_NE(again, first);
  EXPECT_EQ(again->attribute_names(), first->attribute_names());
  // Replaces the module that the second import registered, which the next line confirms by
  // identity.
  registry.put_back_module(taken);
  EXPECT_EQ(registry.import_module("wispen_test.sample"), first);
}

TEST(RegistryTest, GlobalRegistryServesTheFreeFunctions) {
  // The global registry outlives the test, so this guard covers the module name that the test
  // adds.
  wispen_test::ScopedUnregisteredModule left_as_found("registry_test.global");
  Registry::global().add_class<Thing>("registry_test.global", "GlobalThing", "");
  EXPECT_EQ(import_from_name("registry_test.global.GlobalThing").as_class()->name(), "GlobalThing");
  EXPECT_EQ(import_module("registry_test.global"),
            Registry::global().find_module("registry_test.global"));
}

}  // namespace
}  // namespace varnit
