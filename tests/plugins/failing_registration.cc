// A plug-in whose module fails while it loads: its registration raises an ordinary failure, an
// OsError, the kind most easily mistaken for a library that cannot be loaded at all.
#include "varnit/core/error.h"
#include "varnit/core/registry.h"

extern "C" void wispen_register_plugin(varnit::Registry&) {
  throw varnit::OsError("this plug-in refuses to load: its settings file cannot be read");
}
