#pragma once
// The partial copies that have a name on disk: a copy is written into an unnamed file where the
// file system can make one, else under a hidden name beside its target, and the unnamed one too
// gets such a name for the moment before it is renamed into place. Each is removed when its copy
// ends short. Those still there when the shell quits are removed then, since the process ends
// without waiting for a copy that has not ended.
//
// A crash or a kill leaves such a file, so each name is also written down in the data folder,
// one small record a copy, before the file is made, and the record goes only once the name is
// gone (renamed into place or removed). The next start reads the records an earlier run left
// and removes what they name, where that is still a partial copy.
//
// Threads: any. keep_partial_copy_records before the first copy.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace tessuro::shell {

// A hidden name in `folder` for a copy not yet in place. Its length does not depend on the
// target's, whose name may already be as long as the file system allows.
std::string partial_copy_name(const std::filesystem::path& folder);

// The folder in the data folder that holds the records (made when a first copy needs it).
std::filesystem::path partial_copy_records_in(const std::filesystem::path& data_folder);

// This run's records go in `folder`. Until it is called no record is written.
void keep_partial_copy_records(const std::filesystem::path& folder);

// The folder the records go in; empty when none was given.
std::string partial_copy_records();

// Takes `path`, about to be made, into the record. False once the shell is quitting: the caller
// makes nothing and gives up.
bool hold_partial_copy(const std::string& path);

// `path`, held, was made. False once the shell is quitting: the caller removes it and gives up.
bool made_partial_copy(const std::string& path);

// Takes `path` out of the record once it is gone: renamed into place, removed, or never made.
void drop_partial_copy(const std::string& path);

// Removes every recorded file and refuses later ones. At quit; it may wait on a file system that
// does not answer, so the caller runs it on a helper and waits only until its deadline.
void remove_partial_copies();

// What clear_interrupted_copies did.
struct ClearedCopies {
  std::vector<std::string> removed;  // the partial copies removed
  std::vector<std::string> kept;     // records kept for a later start: their file could not be
                                     // told (no answer, a folder not there, an error)
};

// Removes the partial copies named in the records in `folder` that earlier runs left, and those
// records. Only a regular file under a partial copy's name goes. Each file is asked within
// `bound`; a file that does not answer keeps its record, as do the others in its folder, and
// after a few such the rest wait for a later start. May take several bounds: run it off the
// main thread.
ClearedCopies clear_interrupted_copies(const std::filesystem::path& folder,
                                       std::chrono::milliseconds bound);

// clear_interrupted_copies on a thread of its own, never waited for: a start does not wait on a
// share that stopped answering.
void start_clearing_interrupted_copies(const std::filesystem::path& folder);

}  // namespace tessuro::shell
