// The names a simulated device accepts for images in its flash.
#pragma once

#include <string>
#include <string_view>

namespace simdevice {

/// Why `name` cannot name an image in flash ("" when it can). A name is a plain file name: not
/// empty, at most 255 bytes, printable characters other than blanks, no '/', no "..", and no
/// leading '.' (the device keeps its own partial files under such names). Throws nothing.
std::string image_name_problem(std::string_view name);

}  // namespace simdevice
