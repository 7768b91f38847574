#pragma once
// The engine's side of the settings (<tessuro/config.hpp>).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <tessuro/config.hpp>

namespace tessuro {

// Blank `language` becomes "ja", blank `target_language` becomes "English"; nothing else changes.
Config fill_config_defaults(Config config);

}  // namespace tessuro
