#pragma once
// write_atomic: the one way the engine writes its own files, so a reader never sees a
// half-written one. Takes no lock; callers never write the same target twice at once.

#include <filesystem>
#include <string_view>

#include <tessuro/result.hpp>

namespace tessuro {

// Creates the parent folders, writes `bytes` to "<path>.<pid>.tmp", flushes it to disk and
// renames it over `path`. On failure the target keeps its previous content and no temporary
// file is left. `mode` is the new file's permission bits (before the umask).
Status write_atomic(const std::filesystem::path& path, std::string_view bytes,
                    unsigned mode = 0666);

}  // namespace tessuro
