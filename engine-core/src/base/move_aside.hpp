#pragma once
// Keeps a file that could not be read safe before it would be overwritten. Any thread.

#include <filesystem>

#include <tessuro/result.hpp>

namespace tessuro {

// Renames `path` to "<path>.invalid-<unix ms>" (a free name: the number is raised until no
// entry of that name exists). A missing `path` counts as success. Io error on failure.
Status move_aside(const std::filesystem::path& path);

}  // namespace tessuro
