/*
 * Tests an image name rule by rule and returns the message for the first rule broken, so the order
 * of the tests decides what a name with several problems is told.
 */
#include "image_name.h"

namespace simdevice {

namespace {

constexpr size_t kLongestName = 255;

}  // namespace

std::string image_name_problem(std::string_view name) {
  if (name.empty()) return "an image name cannot be empty";
  if (name.size() > kLongestName) return "an image name is at most 255 bytes long";
  if (name.front() == '.') return "an image name cannot start with '.'";
  if (name.find('/') != std::string_view::npos) return "an image name cannot contain '/'";
  // Two dots are refused anywhere: "v1..2" fails, "v1.2" passes.
  if (name.find("..") != std::string_view::npos) return "an image name cannot contain '..'";
  for (unsigned char c : name) {
    // Bytes from 0x80 up pass: names in UTF-8 are fine.
    if (c <= ' ' || c == 0x7f) return "an image name cannot contain blanks or control characters";
  }
  return "";
}

}  // namespace simdevice
