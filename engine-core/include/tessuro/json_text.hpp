#pragma once
// layer: base
// JSON as compact text for request bodies, work-folder files and the bridge: no indent,
// non-ASCII kept as UTF-8 (only ", \, the control characters are escaped), and invalid UTF-8
// (never expected) becomes U+FFFD rather than an exception. Safe from any thread. Inline, so
// the shell's pure parts use it without linking the engine.

#include <nlohmann/json.hpp>
#include <string>

namespace tessuro {

inline std::string to_json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

inline std::string to_json_text(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace tessuro
