#pragma once
// Keeps a file that could not be read safe before it would be overwritten. Any thread.

#include <filesystem>

#include <tessuro/result.hpp>

namespace tessuro {

// Renames `path` to "<path>.invalid-<unix ms>" (a free name: the number is raised until no
// entry of that name exists). A missing `path` counts as success. Io error on failure.
// `owner_only`: the file (which may hold secrets) is made readable by its owner alone first.
Status move_aside(const std::filesystem::path& path, bool owner_only = false);

}  // namespace tessuro
