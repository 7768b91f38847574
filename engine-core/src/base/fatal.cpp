/*
 * Prints the message to stderr, limited to the view's length because a string_view need not end in
 * a NUL, then aborts.
 */
#include <cstdio>
#include <cstdlib>

#include <tessuro/fatal.hpp>

namespace tessuro {

void fatal(std::string_view what) noexcept {
  (void)std::fprintf(stderr, "tessuro: fatal: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace tessuro
