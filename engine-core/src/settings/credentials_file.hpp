#pragma once
// credentials.toml, the key store used when TESSURO_SECRET_STORE is "file"
// (<tessuro/secrets.hpp>). Blocking file calls, any thread.

#include <filesystem>
#include <map>
#include <string>

#include <tessuro/result.hpp>

namespace tessuro {

// Entries of a credentials file, ordered by identifier; anything unreadable gives none.
std::map<std::string, std::string> read_credentials_file(const std::filesystem::path& path);

// Rewrites a credentials file whole (one `id = "key"` line per entry, sorted), mode 0600.
// Errors: Settings when a text cannot be written as TOML, Io from the write.
Status write_credentials_file(const std::filesystem::path& path,
                              const std::map<std::string, std::string>& table);

}  // namespace tessuro
