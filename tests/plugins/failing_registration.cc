// A plug-in whose module fails while it loads (its registration raises an ordinary failure).
#include "varnit/error.h"
#include "varnit/registry.h"

extern "C" void wispen_register_plugin(varnit::Registry&) {
  throw varnit::InvalidValueError("this plug-in refuses to load");
}
