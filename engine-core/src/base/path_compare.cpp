#include "base/path_compare.hpp"

#include <tessuro/path_compare.hpp>

namespace tessuro {

namespace {

// The components of a path one at a time, as path_components lists them: comparing two paths
// builds no list (the library's upsert compares the new path with every item's).
class ComponentCursor {
 public:
  explicit ComponentCursor(std::string_view path)
      : path_(path), root_(!path.empty() && path[0] == '/') {
    skip_separators();
  }

  // The next component; empty at the end (no component is empty).
  std::string_view next() {
    if (root_) {
      root_ = false;
      return "/";
    }
    while (i_ < path_.size()) {
      const bool first = i_ == 0;
      std::size_t j = path_.find('/', i_);
      if (j == std::string_view::npos) j = path_.size();
      const std::string_view part = path_.substr(i_, j - i_);
      i_ = j;
      skip_separators();
      // "." counts only at the very start of a relative path.
      if (part != "." || first) return part;
    }
    return {};
  }

 private:
  void skip_separators() {
    while (i_ < path_.size() && path_[i_] == '/') ++i_;
  }

  std::string_view path_;
  bool root_;
  std::size_t i_ = 0;
};

}  // namespace

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  ComponentCursor cursor(path);
  for (std::string_view part = cursor.next(); !part.empty(); part = cursor.next()) {
    out.push_back(part);
  }
  return out;
}

std::string path_key(const std::filesystem::path& path) {
  std::string key;
  key.reserve(path.native().size() + 1);
  ComponentCursor cursor(path.native());
  // No component holds a "/", and only the root is one: the joined text tells them apart.
  for (std::string_view part = cursor.next(); !part.empty(); part = cursor.next()) {
    if (!key.empty()) key += '/';
    key += part;
  }
  return key;
}

bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b) {
  ComponentCursor left(a.native());
  ComponentCursor right(b.native());
  for (;;) {
    const std::string_view x = left.next();
    const std::string_view y = right.next();
    if (x != y) return false;
    if (x.empty()) return true;
  }
}

}  // namespace tessuro
