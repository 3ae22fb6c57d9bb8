// The image sets asked for on the command line, which the clean-file loader applies.
#pragma once

#include "varnit/core/value.h"

namespace wispen::utils {

/// Builds the image sets from the parsed options of the run: nothing when no image option is
/// given, else a list of image sets, each a mapping with the tables `os`, `platform`, `group`
/// and `device` (name to images). The words of `os_image`, `platform_image`, `group_image` and
/// `device_image` ("name<separator>image", the separator `clean_separator`, default ":") make
/// the first set, an image list per name in command-line order; each JSON text of `image_set`
/// (an object with any of the four tables) makes one more set after it. Throws
/// InvalidValueError naming the option for a word without a name or an image, a JSON text that
/// is not such an object, or an empty separator.
varnit::Value get_image_sets(const varnit::Map& cliargs);

}  // namespace wispen::utils
