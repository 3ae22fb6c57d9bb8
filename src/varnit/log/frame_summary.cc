/*
 * Turns raw return addresses into readable stack frames, outermost first. Each address is resolved
 * through debug information, with the loaded object's path as the fallback. Frames at the inner
 * end that only built the failure are skipped, and the rest get their source text from a cache
 * that lives for one summarize_stack call.
 */
#include "varnit/log/frame_summary.h"

#include <dlfcn.h>

#include <boost/stacktrace/frame.hpp>
#include <cstdint>
#include <fstream>
#include <map>
#include <string_view>

namespace varnit {
namespace {

// Reads source lines on demand, each file at most once per resolved stack.
class SourceLines {
 public:
  std::string line(const std::string& filename, int lineno) {
    if (filename.empty() || lineno <= 0) return "";
    auto [it, inserted] = files_.try_emplace(filename);
    // Only the first request for a file reads it. One that cannot be opened keeps an empty vector,
    // so it is not tried again and its lines come out as "".
    if (inserted) load(filename, it->second);
    const std::vector<std::string>& lines = it->second;
    // Line numbers start at 1 and the vector at 0. A number past the end, as when the source is
    // shorter than the one compiled, gives "".
    return static_cast<size_t>(lineno) <= lines.size() ? trim(lines[lineno - 1]) : "";
  }

 private:
  static void load(const std::string& filename, std::vector<std::string>& lines) {
    std::ifstream in(filename);
    for (std::string text; std::getline(in, text);) lines.push_back(std::move(text));
  }

  static std::string trim(std::string_view text) {
    constexpr std::string_view kBlanks = " \t\r\n\f\v";
    size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return "";
    size_t last = text.find_last_not_of(kBlanks);
    return std::string(text.substr(first, last - first + 1));
  }

  std::map<std::string, std::vector<std::string>> files_;
};

// "ns::Outer<int>::Inner" -> "Inner".
std::string_view unqualified(std::string_view qualified) {
  if (size_t angle = qualified.find('<'); angle != std::string_view::npos) {
    qualified = qualified.substr(0, angle);
  }
  size_t colons = qualified.rfind("::");
  return colons == std::string_view::npos ? qualified : qualified.substr(colons + 2);
}

// Whether `function` is a constructor of one of `classes` (an inherited constructor is named after
// the base: "Derived::Base(...)").
bool is_failure_constructor(std::string_view function, const std::vector<std::string>& classes) {
  // The outer loop finds the class that owns the function, the inner one the constructor's name.
  // With classes "ns::Derived" and "ns::Base", "ns::Derived::Base(int)" leaves the member
  // "Base(int)", which matches "Base" followed by "(". Requiring that "(" keeps a member such as
  // "BaseCount(" from matching.
  for (const std::string& owner : classes) {
    if (!function.starts_with(owner) || function.substr(owner.size(), 2) != "::") continue;
    std::string_view member = function.substr(owner.size() + 2);
    for (const std::string& base : classes) {
      std::string_view ctor = unqualified(base);
      if (member.starts_with(ctor) && member.substr(ctor.size(), 1) == "(") return true;
    }
  }
  return false;
}

bool is_capture_machinery(std::string_view function) {
  return function.starts_with("varnit::RawStack::capture(");
}

FrameSummary resolve(void* return_address) {
  // A return address points after the call; the call itself is one byte earlier, which keeps the
  // line right when the call is the last instruction of a line or of a function.
  auto* call_site = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(return_address) - 1);
  boost::stacktrace::frame frame(call_site);
  FrameSummary summary;
  summary.name = frame.name();
  summary.filename = frame.source_file();
  summary.lineno = static_cast<int>(frame.source_line());
  if (summary.filename.empty()) {
    // The file found below is a binary, not a source; line number 0 makes SourceLines::line return
    // "" without opening it.
    summary.lineno = 0;
    Dl_info info{};
    summary.filename = ::dladdr(call_site, &info) && info.dli_fname ? info.dli_fname : "??";
  }
  if (summary.name.empty()) summary.name = "??";
  return summary;
}

}  // namespace

std::vector<FrameSummary> summarize_stack(const RawStack& stack,
                                          const std::vector<std::string>& failure_classes) {
  SourceLines sources;
  std::vector<FrameSummary> innermost_first;
  innermost_first.reserve(stack.frames.size());
  // True until the first frame that is kept. From then on nothing is dropped, so a failure
  // constructor further out in the stack still shows.
  bool making_failure = true;
  for (void* address : stack.frames) {
    FrameSummary summary = resolve(address);
    if (making_failure && (is_capture_machinery(summary.name) ||
                           is_failure_constructor(summary.name, failure_classes))) {
      continue;
    }
    making_failure = false;
    summary.line = sources.line(summary.filename, summary.lineno);
    innermost_first.push_back(std::move(summary));
  }
  return {innermost_first.rbegin(), innermost_first.rend()};
}

}  // namespace varnit
