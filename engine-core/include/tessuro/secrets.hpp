#pragma once
// layer: settings
// Where API keys live: the desktop's Secret Service, or credentials.toml when
// TESSURO_SECRET_STORE is exactly "file". Calls block (bounded) and may run on any thread.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <tessuro/result.hpp>

namespace tessuro {

struct SecretStore {
  std::filesystem::path path;  // config folder / credentials.toml, always filled
  bool use_file = false;
};

SecretStore secret_store(const std::filesystem::path& config_folder);

// "ELEVENLABS_API_KEY", ..., "TESSURO_CUSTOM_API_KEY".
std::string key_env_var(std::string_view provider);

// The key variable decides when set (blank: none); else the stored key. Trimmed; never blank.
std::optional<std::string> get_api_key(const SecretStore& store, std::string_view provider);

Status save_api_key(const SecretStore& store, std::string_view provider, std::string_view key);
Status delete_api_key(const SecretStore& store, std::string_view provider);

// Entries of a credentials file, ordered by identifier; anything unreadable gives none.
std::map<std::string, std::string> read_credentials_file(const std::filesystem::path& path);

// Rewrites a credentials file whole (one `id = "key"` line per entry, sorted), mode 0600.
// Errors: Settings when a text cannot be written as TOML, Io from the write.
Status write_credentials_file(const std::filesystem::path& path,
                              const std::map<std::string, std::string>& table);

}  // namespace tessuro
