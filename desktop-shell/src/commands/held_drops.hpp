#pragma once
// The drops in hand: what `add` still waits for on the user's files.
//
// Threads: any.

#include <string>
#include <vector>

namespace tessuro::shell {

// The paths of the drops in hand that are neither queued yet nor told as not answering (a
// dropped path, or a video of a dropped folder), as given: for a quit that keeps them.
std::vector<std::string> held_drop_paths();

}  // namespace tessuro::shell
