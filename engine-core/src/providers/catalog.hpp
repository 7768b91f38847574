#pragma once
// Lookups in the provider catalog (<tessuro/catalog.hpp>).

#include <optional>
#include <span>
#include <string_view>

#include <tessuro/catalog.hpp>

namespace tessuro {

// Exact, case-sensitive lookup by identifier.
const ProviderInfo* find_provider(std::string_view id);

}  // namespace tessuro
