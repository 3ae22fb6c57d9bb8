// Every way the program's output leaves it passes the one secret rule: the log's three sinks, the
// environment report, the results file, a failure's trace, a refusal of the command line and the
// process's own command line. A secret built around each printable punctuation mark, in every
// spelling, goes through each: no four consecutive characters of it come out.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "varnit/cli/process_argv.h"
#include "varnit/core/error.h"
#include "varnit/host/env_report.h"
#include "varnit/log/log_formatters.h"
#include "varnit/log/log_handlers.h"
#include "varnit/log/managed_handlers.h"
#include "varnit/log/shown_text.h"
#include "varnit/log/traceback.h"
#include "varnit/report/report_model.h"
#include "varnit/testing/log_test_support.h"
#include "varnit/testing/secret_spellings_test_support.h"
#include "wispen/wispen_main/cli_parsers.h"
#include "wispen/wispen_main/token_mask.h"

namespace wispen::wispen_main {
namespace {

using namespace varnit::testing;
using varnit::test_support::read_file;
using varnit::test_support::TempDir;

struct Case {
  std::string text;     // the spelling holding the secret
  std::string written;  // the secret as the spelling writes it
  std::string frame;    // the spelling without it
  std::string raw;      // the secret's value
};

std::vector<Case> cases() {
  std::vector<Case> all;
  for (const SecretSpelling& spelling : secret_spellings()) {
    for (const SecretValue& value : secret_values()) {
      if (!writes(spelling, value)) continue;
      std::string written = encoded(value.text, spelling.encoding);
      all.push_back({spelt(spelling, written), written, spelt(spelling, ""), value.text});
    }
  }
  return all;
}

// The words of `text` split at blanks, as a shell splits an unquoted command line.
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

// The process's command line `argv`, overwritten in place as the program does at its start.
std::string overwritten(const std::vector<std::string>& argv) {
  std::vector<std::vector<char>> storage;
  std::vector<char*> pointers;
  for (const std::string& word : argv)
    storage.emplace_back(word.c_str(), word.c_str() + word.size() + 1);
  for (auto& word : storage) pointers.push_back(word.data());
  overwrite_token_values(static_cast<int>(pointers.size()), pointers.data());
  std::string line;
  for (char* word : pointers) line += std::string(word) + " ";
  return line;
}

TEST(SecretSinks, NoPieceOfAGeneratedSecretLeavesTheProgram) {
  std::vector<Case> all = cases();
  TempDir dir;
  std::vector<std::pair<std::string, std::string>> outputs;

  // The log: the screen, the run's log and a device's log, each record a message quoting the text
  // (a peer's reply, an error, a dump of clean data).
  {
    std::string screen_path = (dir.path() / "screen").string();
    FILE* screen_file = std::fopen(screen_path.c_str(), "w");
    ASSERT_NE(screen_file, nullptr);
    auto screen = std::make_shared<varnit::StreamHandler>(screen_file, "<stdout>");
    screen->set_formatter(std::make_shared<varnit::ColouredScreenFormatter>());
    varnit::FileHandler run_log((dir.path() / "Wispen.log").string());
    varnit::TaskLogHandler device_log;
    device_log.changeFile((dir.path() / "R1.log").string());
    for (const Case& c : all) {
      varnit::LogRecord record{varnit::kError, "wispen",
                               "Result upload failed: 400: you sent " + c.text, varnit::get_time(),
                               1};
      screen->handle(record);
      run_log.handle(record);
      device_log.handle(record);
    }
    std::fclose(screen_file);
    outputs.emplace_back("the screen", read_file(screen_path));
    outputs.emplace_back("Wispen.log", read_file(dir.path() / "Wispen.log"));
    outputs.emplace_back("a device log", read_file(dir.path() / "R1.log"));
  }

  // env.txt: each text as the value of a variable whose name says nothing.
  {
    for (size_t i = 0; i < all.size(); ++i) {
      ::setenv(fmt::format("SPELT_{}", i).c_str(), all[i].text.c_str(), 1);
    }
    std::ostringstream env;
    varnit::write_env_variables(env);
    for (size_t i = 0; i < all.size(); ++i) ::unsetenv(fmt::format("SPELT_{}", i).c_str());
    outputs.emplace_back("env.txt", env.str());
  }

  // results.yaml: each text as a detail and an extra, and each value under secret keys.
  {
    varnit::ReportModel model;
    int64_t suite = model.open(varnit::ReportModel::Kind::kTestsuite, 0, {}, 1);
    int64_t plugin = model.open(varnit::ReportModel::Kind::kPlugin, suite, {}, 1);
    int64_t section = model.open(varnit::ReportModel::Kind::kSection, plugin, {}, 1);
    for (size_t i = 0; i < all.size(); ++i) {
      model.add_detail(section, varnit::Value(all[i].text));
      varnit::Map extras;
      extras.set(fmt::format("text_{}", i), varnit::Value(all[i].text));
      extras.set(fmt::format("login_password_{}", i), varnit::Value(all[i].raw));
      varnit::Map nested;
      nested.set("api_token", varnit::Value(all[i].raw));
      nested.set("secrets", varnit::Value(varnit::List{varnit::Value(all[i].raw)}));
      extras.set(fmt::format("credentials_{}", i), varnit::Value(std::move(nested)));
      model.add_extra(section, extras);
    }
    outputs.emplace_back("results.yaml", read_file(model.generate(dir.path().string())));
  }

  // A failure quoting the text, as its trace is written to standard error.
  {
    std::string trace_path = (dir.path() / "trace").string();
    FILE* trace_file = std::fopen(trace_path.c_str(), "w");
    ASSERT_NE(trace_file, nullptr);
    for (const Case& c : all) {
      varnit::write_shown(trace_file,
                          varnit::format_exception_text(std::make_exception_ptr(
                              varnit::InvalidValueError("unknown level '" + c.text + "'"))));
    }
    std::fclose(trace_file);
    outputs.emplace_back("a failure's trace", read_file(trace_path));
  }

  // The command line: the text as one word after an option, and an option's spelling split at
  // its blanks as a shell splits it; as the refusal shows it and as the process's own command
  // line is overwritten. (A text split into words the rule reads one by one, such as a header
  // or a key block split by a shell, is no spelling of a command line.)
  {
    std::vector<std::string> saved = varnit::process_argv();
    for (const Case& c : all) {
      std::vector<std::vector<std::string>> lines = {{"varnit", "clean", "--extra", c.text}};
      if (c.text.front() == '-' && c.text.find('\n') == std::string::npos) {
        lines.push_back({"varnit", "clean"});
        for (std::string& word : words(c.text)) lines.back().push_back(std::move(word));
      }
      for (const std::vector<std::string>& argv : lines) {
        varnit::process_argv() = argv;
        std::string refusal = shown_arguments({argv.begin() + 2, argv.end()});
        std::string command_line = overwritten(argv);
        for (const std::string& word : mask_token_values(argv)) command_line += word + " ";
        EXPECT_EQ(shown_piece(refusal, c.written, c.frame), "") << refusal;
        EXPECT_EQ(shown_piece(command_line, c.written, c.frame), "") << command_line;
      }
    }
    varnit::process_argv() = saved;
  }

  for (const Case& c : all) {
    for (const auto& [sink, output] : outputs) {
      EXPECT_EQ(shown_piece(output, c.written, c.frame), "") << c.text << " through " << sink;
      if (sink == "results.yaml") {
        EXPECT_EQ(shown_piece(output, c.raw, c.frame), "") << c.raw << " through " << sink;
      }
    }
  }
}

}  // namespace
}  // namespace wispen::wispen_main
