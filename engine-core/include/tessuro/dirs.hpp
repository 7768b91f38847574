#pragma once
// layer: base
// The data root: config, data and cache folders.

#include <filesystem>

#include <tessuro/errors.hpp>
#include <tessuro/result.hpp>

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

// One engine per data folder: an exclusive lock on the data folder itself (opened as a folder),
// held for as long as this value lives (an Engine keeps it for its life). Close-on-exec, so no
// child process keeps it.
class DataFolderLock {
 public:
  DataFolderLock(DataFolderLock&& other) noexcept;
  DataFolderLock& operator=(DataFolderLock&& other) noexcept;
  DataFolderLock(const DataFolderLock&) = delete;
  DataFolderLock& operator=(const DataFolderLock&) = delete;
  ~DataFolderLock();

  const DataDirs& dirs() const { return dirs_; }

 private:
  friend Result<DataFolderLock> lock_data_folder(DataDirs dirs);
  friend DataFolderLock unlocked_data_folder(DataDirs dirs);
  DataFolderLock(DataDirs dirs, int fd);

  DataDirs dirs_;
  int fd_ = -1;
};

// Creates the data folder and takes its lock. Fails with an error that
// is_data_folder_in_use() recognises when another engine holds it (in this process or another),
// and with an Io error that says what to do when the file system cannot lock at all.
Result<DataFolderLock> lock_data_folder(DataDirs dirs);

// True for lock_data_folder's error when another engine holds the data folder.
bool is_data_folder_in_use(const EngineError& error);

}  // namespace tessuro
