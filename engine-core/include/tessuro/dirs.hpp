#pragma once
// layer: base
// The data root: config, data and cache folders.

#include <filesystem>

namespace tessuro {

struct DataDirs {
  std::filesystem::path config;  // config.toml, credentials.toml
  std::filesystem::path data;    // library.json, history.json, transcripts/, subtitles/
  std::filesystem::path cache;   // jobs/ (work folders, pruned at start-up)
};

// Resolves the folders once at start-up: TESSURO_HOME when set (even empty), else the XDG
// base folders, else a private folder under the temporary folder. Reads the environment, so
// call it before any thread starts.
DataDirs data_dirs();

// home/config, home/data and home/cache.
DataDirs data_dirs_in_home(const std::filesystem::path& home);

}  // namespace tessuro
