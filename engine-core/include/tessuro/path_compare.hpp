#pragma once
// layer: base
// Path equality by components. Pure functions; safe from any thread.

#include <filesystem>
#include <string_view>
#include <vector>

namespace tessuro {

bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace tessuro
