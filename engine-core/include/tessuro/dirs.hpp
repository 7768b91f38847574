#pragma once
// layer: base
// The data root: config, data and cache folders.

#include <atomic>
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

// One engine per data folder, held for as long as this value lives (an Engine keeps it for its
// life): an exclusive flock on the file tessuro.lock in the data folder, opened for writing (NFS
// and SMB lock only such a descriptor), and, where the file system locks folders (local disks
// do), on the data folder itself, so that a lock file deleted by a cleaner or replaced by a link
// lets no second engine in. Close-on-exec, so no child process keeps it.
class DataFolderLock {
 public:
  DataFolderLock(DataFolderLock&& other) noexcept;
  DataFolderLock& operator=(DataFolderLock&& other) noexcept;
  DataFolderLock(const DataFolderLock&) = delete;
  DataFolderLock& operator=(const DataFolderLock&) = delete;
  ~DataFolderLock();

  const DataDirs& dirs() const { return dirs_; }

  // Whether the data folder's name still leads to the folder locked: an Io error that says so
  // when the folder was moved or deleted (a second engine may then run on a new folder of that
  // name), or once the lock was given back. Only stats the folder; any thread.
  Status check_in_place() const;

  // Whether the library's save can be made now: check_in_place, then whether a file can be
  // created in the data folder (by its name, as the save goes: a read-only mount put over the
  // folder counts). Io errors that name the folder and say what to do. Touches the folder; call
  // it off the engine's lock. An unlocked folder is not asked.
  Status check_takes_saves() const;

  // Lets go of the locks before the process ends, so that a new start can take them while a
  // thread of this process still waits on a stalled file (the process then lingers with every
  // descriptor it holds). The descriptors stay open, so a thread using them meets no reused
  // number. Any thread; once given back, check_in_place refuses.
  void give_back();

 private:
  friend Result<DataFolderLock> lock_data_folder(DataDirs dirs);
  friend DataFolderLock unlocked_data_folder(DataDirs dirs);
  DataFolderLock(DataDirs dirs, int folder_fd, int file_fd);

  DataDirs dirs_;
  int folder_fd_ = -1;
  int file_fd_ = -1;
  std::atomic<bool> given_back_{false};
};

// Creates the data folder and takes its lock. Fails with an error that
// is_data_folder_in_use() recognises when another engine holds it (in this process or another),
// with an Io error naming the lock file when the folder cannot be written (nothing could be
// saved there), and with one that says what to do when the file system cannot lock at all.
Result<DataFolderLock> lock_data_folder(DataDirs dirs);

// True for lock_data_folder's error when another engine holds the data folder.
bool is_data_folder_in_use(const EngineError& error);

}  // namespace tessuro
