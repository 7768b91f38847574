#pragma once
// The components that <tessuro/path_compare.hpp> compares. Pure; safe from any thread.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <tessuro/path_compare.hpp>

namespace tessuro {

// The components of a path: "/" for the root, then each name. Repeated and trailing separators
// do not count; "." is dropped except at the very start of a relative path; ".." stays.
// On Linux only "/" separates: a backslash is an ordinary byte of a file name.
std::vector<std::string_view> path_components(std::string_view path);

// A text that two paths share exactly when paths_equal holds for them: their components joined
// by "/". For a lookup in a hash table, where comparing with every path would cost a pass.
std::string path_key(const std::filesystem::path& path);

}  // namespace tessuro
