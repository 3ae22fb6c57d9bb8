#include "varnit/host/file_name.h"

#include <gtest/gtest.h>

#include <string>

namespace varnit {
namespace {

// Whether `text` is whole UTF-8: no character cut short.
bool whole_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    auto lead = static_cast<unsigned char>(text[i]);
    size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

TEST(FitFileName, ANameThatFitsStaysWhole) {
  EXPECT_EQ(fit_file_name("Wispen_R1", ".log"), "Wispen_R1.log");
  std::string longest(251, 'a');  // with ".log", exactly NAME_MAX
  EXPECT_EQ(fit_file_name(longest, ".log"), longest + ".log");
}

TEST(FitFileName, ALongNameKeepsItsBeginningAndStaysApartFromItsNeighbours) {
  std::string shared(300, 'r');
  std::string first = fit_file_name(shared + "1", ".log");
  std::string second = fit_file_name(shared + "2", ".log");
  EXPECT_NE(first, second);
  for (const std::string& name : {first, second}) {
    EXPECT_EQ(name.size(), size_t{NAME_MAX}) << name;
    EXPECT_EQ(name.substr(0, 200), shared.substr(0, 200));
    EXPECT_TRUE(name.ends_with(".log")) << name;
  }
  // Stable: the same name gives the same file name in every run.
  EXPECT_EQ(fit_file_name(shared + "1", ".log"), first);
  EXPECT_EQ(first.substr(first.size() - 21, 1), "~");
}

TEST(FitFileName, CutsAtACharacterBoundary) {
  // Two-, three- and four-byte characters, each cut at each offset in turn.
  for (std::string_view character : {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"}) {
    for (size_t lead = 0; lead < 4; ++lead) {
      std::string stem(lead, 'x');
      while (stem.size() < 300) stem += character;
      std::string name = fit_file_name(stem, ".log");
      EXPECT_LE(name.size(), size_t{NAME_MAX});
      EXPECT_TRUE(whole_utf8(name)) << "lead " << lead << ": " << name;
    }
  }
}

}  // namespace
}  // namespace varnit
