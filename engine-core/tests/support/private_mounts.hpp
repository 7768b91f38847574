#pragma once
// A private mount namespace for the calling thread, so that a test's mounts vanish with its
// process whatever happens to it, and threads started from this one see them too. Needs root.

#include <string>

namespace tessuro::test {

// Empty once the thread has its own namespace; otherwise why not (the test should skip).
std::string enter_private_mounts();

// `what` and the text of errno, for a fixture's reason to be unavailable.
std::string errno_text(const char* what);

}  // namespace tessuro::test
