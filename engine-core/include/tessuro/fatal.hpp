#pragma once
// layer: base
// For a broken invariant or a resource the process cannot go on without: says what on stderr
// ("tessuro: fatal: <what>") and aborts. Safe from any thread.

#include <string_view>

namespace tessuro {

[[noreturn]] void fatal(std::string_view what) noexcept;

}  // namespace tessuro
