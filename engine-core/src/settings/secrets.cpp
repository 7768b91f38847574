/*
 * Reads and writes provider API keys, either in a credentials.toml file or in the platform Secret
 * Service, as chosen once by secret_store. get_api_key looks first at an environment variable per
 * provider, then at the chosen store, and hands back the key trimmed, or nothing when it is empty
 * or unusable. Saving and deleting in file mode read the whole file, change one entry and rewrite
 * it atomically; a file that existed but could not be read is moved aside first. In keychain mode
 * the platform limits are checked before the Secret Service is called, and a shared flag stops
 * further lookups once the store has not answered.
 */
#include "settings/secrets.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <cstdlib>

#include <tessuro/secrets.hpp>
#include <tessuro/trim.hpp>
#include <tessuro/utf8.hpp>

#include "base/ascii.hpp"
#include "base/atomic_write.hpp"
#include "base/move_aside.hpp"
#include "base/read_file.hpp"
#include "base/utf8.hpp"
#include "settings/credentials_file.hpp"
#include "settings/secret_service.hpp"
#include "settings/toml_write.hpp"

namespace tessuro {

namespace fs = std::filesystem;

namespace {

// The limits of the platform credential stores, applied everywhere so a key that works on one
// system works on all.
constexpr std::size_t kMaxSecretUtf16Bytes = 2560;
// A provider id is the account of a keychain entry, so longer ids are refused or never looked up.
constexpr std::size_t kMaxAccountBytes = 513;
// Far more than a key for every provider, each at the limit above.
constexpr std::size_t kMaxCredentialsFileBytes = 1 << 20;

// Surrounding white space is dropped; an empty or all-blank value counts as no key.
std::optional<std::string> trimmed_key(std::string_view value) {
  const std::string_view t = trim(value);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

struct CredentialsRead {
  std::map<std::string, std::string> entries;
  // The file exists but could not be used (unreadable, not UTF-8, not TOML, a value that is
  // not a string). Its content must not be overwritten unseen.
  bool broken = false;
};

// Missing or readable files give `broken == false`; every other outcome keeps the `broken` set
// before reading.
CredentialsRead read_credentials(const fs::path& path) {
  CredentialsRead out;
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (!fs::exists(st)) {
    // Missing is the normal first state; any other failure to stat is a file we can't read.
    out.broken = ec && ec != std::errc::no_such_file_or_directory;
    return out;
  }
  // Set before reading so that each early return below reports the file as broken; only a full
  // parse clears it.
  out.broken = true;
  const Result<std::string> bytes = read_whole_file(path, kMaxCredentialsFileBytes);
  if (!bytes) return out;
  const std::string& text = *bytes;
  if (!is_valid_utf8(text)) return out;

  toml::table table;
  try {
    table = toml::parse(text, path.native());
  } catch (const toml::parse_error&) {
    return out;
  }
  std::map<std::string, std::string> entries;
  for (const auto& [key, value] : table) {
    const auto* string = value.as_string();
    // A single value that is not a string makes the whole file unusable, rather than dropping that
    // entry.
    if (string == nullptr) return out;
    entries.emplace(std::string(key.str()), string->get());
  }
  out.entries = std::move(entries);
  out.broken = false;
  return out;
}

// Entries come out sorted by id, one per line; an id like "openai" is written bare, one like "my
// provider" in double quotes.
Result<std::string> format_credentials(const std::map<std::string, std::string>& table) {
  std::string out;
  for (const auto& [id, key] : table) {
    if (!is_valid_utf8(id) || !is_valid_utf8(key)) {
      return fail(errors::Settings{"credentials.toml can only hold text that is valid UTF-8"});
    }
    if (is_toml_bare_key(id)) {
      out += id;
    } else {
      append_toml_basic_string(out, id);
    }
    out += " = ";
    append_toml_basic_string(out, key);
    out += '\n';
  }
  return out;
}

// Writes the table, first moving aside a file that was there but could not be read.
Status rewrite_credentials(const fs::path& path, const CredentialsRead& read,
                           const std::map<std::string, std::string>& table) {
  // A table that cannot be written is refused before the old file is touched.
  if (auto text = format_credentials(table); !text) return fail(std::move(text).error());
  // The old content is kept aside rather than lost, and only after formatting has succeeded.
  if (read.broken) {
    if (Status moved = move_aside(path, /*owner_only=*/true); !moved) return moved;
  }
  return write_credentials_file(path, table);
}

// Counts UTF-16 code units: "é" is one, a code point above U+FFFF such as an emoji is two.
std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    const DecodedChar d = decode_utf8_at(text, i);
    units += d.code_point > 0xFFFF ? 2 : 1;
    i += d.length;
  }
  return units;
}

std::string attribute_too_long(std::string_view attribute, std::size_t limit) {
  return fmt::format("Attribute '{}' is longer than platform limit of {} chars", attribute, limit);
}

}  // namespace

SecretStore secret_store(const fs::path& config_folder) {
  SecretStore store;
  store.path = config_folder / "credentials.toml";
  const char* choice = std::getenv("TESSURO_SECRET_STORE");
  store.use_file = choice != nullptr && std::string_view(choice) == "file";
  return store;
}

std::string key_env_var(std::string_view provider) {
  if (provider == "custom") return "TESSURO_CUSTOM_API_KEY";
  return ascii_uppercase(provider) + "_API_KEY";
}

std::optional<std::string> get_api_key(const SecretStore& store, std::string_view provider) {
  const std::string variable = key_env_var(provider);
  // An environment variable that is not valid UTF-8 is ignored and the store is asked instead.
  if (const char* value = std::getenv(variable.c_str()); value != nullptr && is_valid_utf8(value)) {
    return trimmed_key(value);
  }
  if (store.use_file) {
    const auto entries = read_credentials(store.path).entries;
    const auto it = entries.find(std::string(provider));
    if (it == entries.end()) return std::nullopt;
    return trimmed_key(it->second);
  }
  if (provider.size() > kMaxAccountBytes) return std::nullopt;
  // Once the keychain has failed to answer, later lookups return at once instead of waiting again.
  if (key_store_unanswered(store)) return std::nullopt;
  auto secret = secret_service::lookup(provider);
  // Only a failure that counts as no answer sets the flag; an error the store did return does not.
  if (!secret && secret.error().no_answer && store.unanswered) store.unanswered->store(true);
  // An error, a missing entry and a value that is not UTF-8 all count as no key.
  if (!secret || !*secret || !is_valid_utf8(**secret)) return std::nullopt;
  return trimmed_key(**secret);
}

bool key_store_unanswered(const SecretStore& store) {
  return store.unanswered && store.unanswered->load();
}

std::string key_store_unanswered_text(std::string_view service) {
  return fmt::format("The keychain did not answer, so the {} API key couldn't be read", service);
}

Status save_api_key(const SecretStore& store, std::string_view provider, std::string_view key) {
  const std::string trimmed(trim(key));
  if (store.use_file) {
    CredentialsRead read = read_credentials(store.path);
    std::map<std::string, std::string> table = read.entries;
    // An all-blank key is written as an empty string, which get_api_key then reads as no key.
    table[std::string(provider)] = trimmed;
    return rewrite_credentials(store.path, read, table);
  }
  const auto refuse = [](const std::string& text) {
    return fail(errors::Settings{"Couldn't save the key to the keychain: " + text});
  };
  if (provider.size() > kMaxAccountBytes)
    return refuse(attribute_too_long("user", kMaxAccountBytes));
  // Two bytes per unit against 2560 bytes allows at most 1280 UTF-16 units, so 640 emoji at most.
  if (utf16_units(trimmed) * 2 > kMaxSecretUtf16Bytes) {
    return refuse(attribute_too_long("password encoded as UTF-16", kMaxSecretUtf16Bytes));
  }
  if (auto stored = secret_service::store(provider, trimmed); !stored)
    return refuse(stored.error());
  return {};
}

Status delete_api_key(const SecretStore& store, std::string_view provider) {
  if (store.use_file) {
    CredentialsRead read = read_credentials(store.path);
    std::map<std::string, std::string> table = read.entries;
    // Erasing an id that is not there still rewrites the file, and moves aside a broken one.
    table.erase(std::string(provider));
    return rewrite_credentials(store.path, read, table);
  }
  const auto refuse = [](const std::string& text) {
    return fail(errors::Settings{"Couldn't remove the key from the keychain: " + text});
  };
  if (provider.size() > kMaxAccountBytes)
    return refuse(attribute_too_long("user", kMaxAccountBytes));
  if (auto cleared = secret_service::clear(provider); !cleared) return refuse(cleared.error());
  return {};
}

std::map<std::string, std::string> read_credentials_file(const fs::path& path) {
  return read_credentials(path).entries;
}

Status write_credentials_file(const fs::path& path,
                              const std::map<std::string, std::string>& table) {
  // A table holding text that is not UTF-8 fails here before anything is written.
  std::string text = TRY(format_credentials(table));
  // The file holds keys in clear: only the user may read it, the temporary file included.
  return write_atomic(path, text, 0600);
}

}  // namespace tessuro
