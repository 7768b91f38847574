#pragma once
// The application's id (the desktop entry's name) and the product name shown to people.

namespace tessuro::shell {

inline constexpr const char* kApplicationId = "com.orbelkan.tessuro";
inline constexpr const char* kProductName = "Tessuro";

}  // namespace tessuro::shell
