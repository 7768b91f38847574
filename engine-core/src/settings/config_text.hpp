#pragma once
// The text of config.toml, both ways: what load_config reads and save_config writes
// (<tessuro/config.hpp>). Pure functions, callable from any thread.

#include <string>
#include <string_view>

#include <tessuro/config.hpp>
#include <tessuro/result.hpp>

namespace tessuro {

// Parses TOML text as a Config (no default filling); the error is the reader's text.
tl::expected<Config, std::string> parse_config(std::string_view toml_text);

// The file text save_config writes, or a Settings error.
Result<std::string> format_config(const Config& config);

}  // namespace tessuro
