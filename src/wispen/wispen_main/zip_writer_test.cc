#include "wispen/wispen_main/zip_writer.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>

#include "varnit/error.h"
#include "varnit/process_test_util.h"
#include "varnit/signals.h"
#include "wispen/wispen_main/report_test_support.h"
#include "wispen/wispen_main/results_archive.h"
#include "wispen/wispen_main/zip_test_support.h"

namespace wispen::wispen_main {
namespace {

namespace fs = std::filesystem;

// Writing an archive never waits, so an interrupt must reach it through libzip's cancel callback
// or the checks between entries; it ends the writing with KeyboardInterrupt, never with a write
// error that the archive step would log and swallow.
class InterruptedArchive : public varnit::testing::ProcessTest {
 protected:
  void SetUp() override {
    varnit::install_signal_recorder(SIGINT);
    dirs_.write("Wispen.log", std::string(1 << 20, 'l'));
    dirs_.write("reports/Wispen.report", std::string(1 << 20, 'r'));
  }

  testing::RunDirectories dirs_;
};

TEST_F(InterruptedArchive, AnInterruptDuringTheWriteCancelsIt) {
  for (ZipCompression compression : {ZipCompression::kDeflate, ZipCompression::kStore}) {
    fs::path path = dirs_.archive() / "out.zip";
    fs::create_directories(dirs_.archive());
    std::optional<ZipWriter> file;
    file.emplace(ZipWriter::to_file(path.string(), compression));
    ZipWriter memory = ZipWriter::in_memory(compression);
    for (ZipWriter* archive : {&*file, &memory}) {
      archive->add_file("Wispen.log", (dirs_.runinfo() / "Wispen.log").string(), 0, 0644);
    }
    // Recorded after the entries were added: only the write itself can notice it.
    ::raise(SIGINT);
    EXPECT_THROW(file->finish(), varnit::KeyboardInterrupt);
    ::raise(SIGINT);
    EXPECT_THROW(memory.finish(), varnit::KeyboardInterrupt);
    file.reset();
    EXPECT_EQ(dirs_.archive_files(), std::vector<fs::path>{}) << "nothing half-written is left";
  }
}

TEST_F(InterruptedArchive, TheArchiveStepsHandTheInterruptOn) {
  ::raise(SIGINT);
  EXPECT_THROW(generate_archive_file(dirs_.state), varnit::KeyboardInterrupt);
  EXPECT_EQ(dirs_.archive_files(), std::vector<fs::path>{});
  ::raise(SIGINT);
  EXPECT_THROW(get_results_zipfile_content(dirs_.state), varnit::KeyboardInterrupt);

  // Without a signal the same archive is written whole.
  std::optional<std::string> path = generate_archive_file(dirs_.state);
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(testing::by_name(testing::read_zip_file(*path)).count("reports/Wispen.report"), 1u);
}

}  // namespace
}  // namespace wispen::wispen_main
