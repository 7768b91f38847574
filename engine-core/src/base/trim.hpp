#pragma once
// The White_Space test under <tessuro/trim.hpp>. Pure; safe from any thread.

#include <string_view>

#include <tessuro/trim.hpp>

namespace tessuro {

bool is_unicode_white_space(char32_t c);

}  // namespace tessuro
