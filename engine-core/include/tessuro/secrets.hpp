#pragma once
// layer: settings
// Where API keys live: the desktop's Secret Service, or credentials.toml when
// TESSURO_SECRET_STORE is exactly "file". Calls block (bounded) and may run on any thread.

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <tessuro/result.hpp>

namespace tessuro {

struct SecretStore {
  SecretStore() = default;
  SecretStore(std::filesystem::path credentials, bool file)
      : path(std::move(credentials)), use_file(file) {}

  std::filesystem::path path;  // config folder / credentials.toml, always filled
  bool use_file = false;
  // Shared by the copies of one store: set once a lookup through it found the credential
  // store silent, so its "no key" answers may be keys that could not be read.
  std::shared_ptr<std::atomic<bool>> unanswered = std::make_shared<std::atomic<bool>>(false);
};

SecretStore secret_store(const std::filesystem::path& config_folder);

// "ELEVENLABS_API_KEY", ..., "TESSURO_CUSTOM_API_KEY".
std::string key_env_var(std::string_view provider);

// The key variable decides when set (blank: none); else the stored key. Trimmed; never blank.
// A credential store that does not answer gives none and marks the store as unanswered.
std::optional<std::string> get_api_key(const SecretStore& store, std::string_view provider);

// Whether a lookup through `store` found the credential store silent: "no key" may then be
// a key that could not be read.
bool key_store_unanswered(const SecretStore& store);

Status save_api_key(const SecretStore& store, std::string_view provider, std::string_view key);
Status delete_api_key(const SecretStore& store, std::string_view provider);

}  // namespace tessuro
