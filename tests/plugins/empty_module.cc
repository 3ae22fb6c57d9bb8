// A plug-in module that registers itself but offers nothing.
#include "varnit/core/registry.h"

extern "C" void wispen_register_plugin(varnit::Registry& registry) {
  registry.add_module(WISPEN_TEST_MODULE_NAME);
}
