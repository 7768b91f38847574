#pragma once
// The partial copies that have a name on disk: a copy is written into an unnamed file where the
// file system can make one, else under a hidden name beside its target, and the unnamed one too
// gets such a name for the moment before it is renamed into place. Each is removed when its copy
// ends short. Those still there when the shell quits are removed then, since the process ends
// without waiting for a copy that has not ended; only a crash while one has a name leaves it.
//
// Threads: any.

#include <string>

namespace tessuro::shell {

// Takes `path`, just made, into the record. False once the shell is quitting: the caller
// removes it and gives up.
bool hold_partial_copy(const std::string& path);

// Takes `path` out of the record: renamed into place, or removed.
void drop_partial_copy(const std::string& path);

// Removes every recorded file and refuses later ones. At quit; it may wait on a file system that
// does not answer, so the caller runs it on a helper and waits only until its deadline.
void remove_partial_copies();

}  // namespace tessuro::shell
