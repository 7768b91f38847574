#include <tessuro/path_compare.hpp>

namespace tessuro {

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  if (!path.empty() && path[0] == '/') {
    out.emplace_back("/");
    while (i < path.size() && path[i] == '/') ++i;
  }
  const bool relative = out.empty();
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    if (!part.empty() && (part != "." || (relative && i == 0))) out.push_back(part);
    i = j;
    while (i < path.size() && path[i] == '/') ++i;
  }
  return out;
}

bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b) {
  return path_components(a.native()) == path_components(b.native());
}

}  // namespace tessuro
