#pragma once
// Tests on an EngineError (<tessuro/errors.hpp>) that only the engine makes.

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <variant>

#include <tessuro/errors.hpp>

namespace tessuro {

// An OS error as the user sees it: "Permission denied (os error 13)".
std::string os_error_text(const std::error_code& code);

// True when the error means a missing or refused API key.
bool is_auth_error(const EngineError& error);

}  // namespace tessuro
