#include "include_layout.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <tuple>

namespace wispen::layout {

namespace fs = std::filesystem;

namespace {

// Paths inside the tree are kept relative to the source root, '/'-separated.
std::string parent_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string joined(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

bool within(const std::string& path, const std::string& folder) {
  return path == folder || path.starts_with(folder + "/");
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool is_source(const fs::path& file) {
  static const std::set<std::string> kExtensions = {".h", ".hpp", ".c", ".cc", ".cpp"};
  return kExtensions.contains(file.extension().string());
}

bool is_test(const std::string& path) {
  return path.ends_with("_test.cc") || path.ends_with("_test_support.h");
}

// What one folder's README allows.
struct FolderRule {
  std::vector<std::string> allowed;
  std::vector<std::string> excluded;
};

// A folder whose subfolders are areas in an order.
struct AreaOrder {
  std::string folder;
  std::vector<std::string> areas;
};

struct Fault {
  std::string file;
  int line = 0;
  std::string text;
  bool operator<(const Fault& other) const {
    return std::tie(file, line, text) < std::tie(other.file, other.line, other.text);
  }
};

class LayoutChecker {
 public:
  explicit LayoutChecker(fs::path root) : root_(std::move(root)), root_name_(root_.filename()) {
    if (root_name_.empty()) root_name_ = root_.parent_path().filename();
  }

  std::vector<std::string> run() {
    std::vector<std::string> sources;
    std::map<std::string, std::string> readmes;  // folder -> text on one line
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root_)) {
      if (!entry.is_regular_file()) continue;
      std::string path = fs::relative(entry.path(), root_).generic_string();
      if (entry.path().filename() == "README.md") {
        std::string text = read_text(entry.path());
        std::replace(text.begin(), text.end(), '\n', ' ');
        readmes[parent_of(path)] = std::move(text);
      } else if (is_source(entry.path())) {
        sources.push_back(path);
      }
    }
    for (const auto& [folder, text] : readmes) read_order(folder, text);
    for (const auto& [folder, text] : readmes) {
      const AreaOrder* order = order_above(folder);
      if (order && order->folder != folder) continue;  // the order rules its areas
      if (std::optional<FolderRule> rule = may_include(folder, text)) rules_[folder] = *rule;
    }
    for (const std::string& source : sources) check_source(source);
    std::sort(faults_.begin(), faults_.end());
    std::vector<std::string> messages;
    for (const Fault& fault : faults_) {
      std::string where = root_name_ + "/" + fault.file;
      if (fault.line > 0) where += ":" + std::to_string(fault.line);
      messages.push_back(where + ": " + fault.text);
    }
    return messages;
  }

 private:
  void read_order(const std::string& folder, const std::string& text) {
    static const std::regex kOrder(R"(`([\w/]+)`(\s*<\s*`[\w/]+`)+)");
    std::smatch order;
    if (std::regex_search(text, order, kOrder)) {
      static const std::regex kName(R"(`([\w/]+)`)");
      AreaOrder areas{.folder = folder, .areas = {}};
      std::string chain = order.str(0);
      for (std::sregex_iterator it(chain.begin(), chain.end(), kName), end; it != end; ++it) {
        areas.areas.push_back((*it)[1]);
      }
      orders_.push_back(std::move(areas));
    }
    if (text.find("only tests include it") != std::string::npos) test_only_.insert(folder);
  }

  // The "May include" sentence of `folder`'s README, read into a rule.
  std::optional<FolderRule> may_include(const std::string& folder, const std::string& text) {
    std::size_t start = text.find("May include");
    if (start == std::string::npos) return std::nullopt;
    std::size_t end = start;
    bool quoted = false;
    for (; end < text.size(); ++end) {
      if (text[end] == '`') quoted = !quoted;
      if (!quoted && (text[end] == '.' || text[end] == ';')) break;
    }
    std::string sentence = text.substr(start, end - start);
    FolderRule rule;
    bool excluding = false;
    std::string readme = joined(folder, "README.md");
    std::size_t at = 0;
    while (at < sentence.size()) {
      std::size_t tick = sentence.find('`', at);
      std::string words = sentence.substr(at, tick == std::string::npos ? tick : tick - at);
      if (std::regex_search(words, std::regex(R"(\b(except|but)\b)"))) excluding = true;
      if (words.find("every folder here") != std::string::npos) {
        for (const std::string& sibling : folders_beside(folder)) rule.allowed.push_back(sibling);
      }
      if (tick == std::string::npos) break;
      std::size_t close = sentence.find('`', tick + 1);
      if (close == std::string::npos) break;
      std::string name = sentence.substr(tick + 1, close - tick - 1);
      at = close + 1;
      if (std::optional<std::string> path = resolve_name(folder, name)) {
        (excluding ? rule.excluded : rule.allowed).push_back(*path);
      } else {
        faults_.push_back({readme, 0, "`" + name + "` names nothing under " + root_name_});
      }
    }
    return rule;
  }

  // A name of a README: beside its folder first, then at the source root.
  std::optional<std::string> resolve_name(const std::string& folder, std::string name) {
    while (name.ends_with('/')) name.pop_back();
    for (const std::string& candidate : {joined(parent_of(folder), name), name}) {
      if (!name.empty() && fs::exists(root_ / candidate)) return candidate;
    }
    return std::nullopt;
  }

  std::vector<std::string> folders_beside(const std::string& folder) {
    std::vector<std::string> folders;
    std::string parent = parent_of(folder);
    for (const fs::directory_entry& entry : fs::directory_iterator(root_ / parent)) {
      std::string name = entry.path().filename().string();
      if (entry.is_directory() && joined(parent, name) != folder) {
        folders.push_back(joined(parent, name));
      }
    }
    return folders;
  }

  // The include's file under the root, as the compiler looks for it: beside the including file,
  // then on the include path (the root); nothing for a file outside the tree.
  std::optional<std::string> resolve_include(const std::string& source, const std::string& name) {
    for (const fs::path& candidate : {fs::path(parent_of(source)) / name, fs::path(name)}) {
      if (fs::is_regular_file(root_ / candidate))
        return candidate.lexically_normal().generic_string();
    }
    return std::nullopt;
  }

  void check_source(const std::string& source) {
    std::ifstream in(root_ / source);
    static const std::regex kInclude(R"(^\s*#\s*include\s*"([^"]+)\")");
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      std::smatch include;
      if (!std::regex_search(line, include, kInclude)) continue;
      std::optional<std::string> target = resolve_include(source, include[1]);
      if (!target) continue;
      if (std::optional<std::string> refused = refusal(source, *target)) {
        faults_.push_back({source, number, std::string(include[1]) + " - " + *refused});
      }
    }
  }

  // Why `source` may not include `target`, or nothing when it may.
  std::optional<std::string> refusal(const std::string& source, const std::string& target) {
    if (is_test(source)) return std::nullopt;
    std::string to = parent_of(target);
    for (const std::string& area : test_only_) {
      if (within(target, area) && !within(source, area)) {
        return parent_of(source) + " may not include " + area + " (test support: only tests do)";
      }
    }
    if (const AreaOrder* order = order_above(source)) return area_refusal(*order, source, target);
    std::string from = parent_of(source);
    while (!rules_.contains(from)) {
      if (from.empty()) return "no README above " + parent_of(source) + " says what it may include";
      from = parent_of(from);
    }
    const FolderRule& rule = rules_.at(from);
    auto holds = [&](const std::vector<std::string>& paths) {
      return std::any_of(paths.begin(), paths.end(),
                         [&](const std::string& path) { return within(target, path); });
    };
    if (within(target, from) || (holds(rule.allowed) && !holds(rule.excluded))) {
      return std::nullopt;
    }
    return from + " may not include " + to;
  }

  const AreaOrder* order_above(const std::string& source) const {
    for (const AreaOrder& order : orders_) {
      if (within(source, order.folder)) return &order;
    }
    return nullptr;
  }

  // The area of `path` (a folder named in the order), or nothing.
  static std::optional<std::size_t> area_of(const AreaOrder& order, const std::string& path) {
    for (std::size_t i = 0; i < order.areas.size(); ++i) {
      if (within(path, joined(order.folder, order.areas[i]))) return i;
    }
    return std::nullopt;
  }

  std::optional<std::string> area_refusal(const AreaOrder& order, const std::string& source,
                                          const std::string& target) {
    std::optional<std::size_t> from = area_of(order, source);
    if (!from) return parent_of(source) + " is in no area of " + order.folder + "'s order";
    std::string from_area = joined(order.folder, order.areas[*from]);
    std::optional<std::size_t> to = area_of(order, target);
    if (to && *to <= *from) return std::nullopt;
    return from_area + " may not include " + parent_of(target);
  }

  fs::path root_;
  std::string root_name_;
  std::map<std::string, FolderRule> rules_;
  std::vector<AreaOrder> orders_;
  std::set<std::string> test_only_;
  std::vector<Fault> faults_;
};

}  // namespace

std::vector<std::string> check_include_layout(const fs::path& src_root) {
  return LayoutChecker(src_root).run();
}

}  // namespace wispen::layout
