#pragma once
// The engine's side of the name filters (<tessuro/filters.hpp>).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tessuro/filters.hpp>

namespace tessuro {

// The video code held in a file name (the part before its last dot is searched), in the
// name's own letter case; none when no code pattern matches. Invalid UTF-8 is searched as if
// each bad sequence were U+FFFD.
std::optional<std::string> matches_video_code(std::string_view file_name);

}  // namespace tessuro
