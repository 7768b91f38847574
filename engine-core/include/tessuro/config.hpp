#pragma once
// layer: settings
// Config: the user's settings, stored in config.toml and read afresh by each user.
// Plain values: every user works on its own copy. load_config and save_config are blocking
// calls that do their file work on the calling thread; any thread may call them. No lock guards
// the file: a save replaces it with one rename, so a load sees the old or the new file whole.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <tessuro/dirs.hpp>
#include <tessuro/result.hpp>

namespace tessuro {

struct TranscribeConfig {
  std::string provider = "elevenlabs";
  std::string model;
  std::string base_url;
  std::string language = "ja";
  bool original_audio = false;

  bool operator==(const TranscribeConfig&) const = default;
};

struct TranslateConfig {
  std::string provider = "xai";  // "none" turns translation off
  std::string model;
  std::string base_url;
  std::string target_language = "English";
  std::string fallback;
  std::optional<std::filesystem::path> prompt_file;
  std::uint64_t concurrency = 8;
  std::string reasoning_effort = "low";

  bool operator==(const TranslateConfig&) const = default;
};

struct OutputConfig {
  bool keep_original = false;

  bool operator==(const OutputConfig&) const = default;
};

struct WatchFolder {
  std::filesystem::path path;
  bool recursive = true;
  bool backfill = false;
  bool jav_only = false;
  std::uint64_t added_at = 0;  // Unix seconds

  bool operator==(const WatchFolder&) const = default;
};

struct Config {
  TranscribeConfig transcribe;
  TranslateConfig translate;
  OutputConfig output;
  std::vector<WatchFolder> watch;

  bool operator==(const Config&) const = default;
};

// Reads config.toml from the config folder; a missing file gives the defaults.
// Errors: Io (read failure, not UTF-8) or Settings ("<path> is not valid: <reader's text>").
Result<Config> load_config(const DataDirs& dirs);

// Rewrites config.toml whole, in the fixed layout. Errors: Settings (a path or text that is not
// UTF-8, a count above the largest TOML integer; nothing is written) or Io.
Status save_config(const DataDirs& dirs, const Config& config);

}  // namespace tessuro
