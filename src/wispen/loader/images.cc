// The image-loading steps of the load passes. The checks of image lists and role mappings, the
// expansion of image directories and the command-line image sets are laid in by the image-loading
// code; until then every device's images pass as given and no pass asks for another.
#include "wispen/loader/loadcore.h"

namespace wispen::loader {

void BaseWispenFileLoader::_load_image_list(const std::string&, const varnit::Value&) {}

bool BaseWispenFileLoader::_load_image_dict(const std::string&, const varnit::Value&,
                                            bool done_loading) {
  return done_loading;
}

void BaseWispenFileLoader::_preprocess_add_cli_images(const varnit::Value&, const varnit::Value&) {}

}  // namespace wispen::loader
