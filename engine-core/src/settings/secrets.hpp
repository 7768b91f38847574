#pragma once
// The engine's side of the key store (<tessuro/secrets.hpp>).

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <tessuro/secrets.hpp>

namespace tessuro {

// What to say instead of "needs an API key" when the key could not be read, with the service's
// display name: "The keychain did not answer, so the {service} API key couldn't be read".
std::string key_store_unanswered_text(std::string_view service);

}  // namespace tessuro
