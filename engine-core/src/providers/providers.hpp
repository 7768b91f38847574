#pragma once
// The factories that only the engine calls (<tessuro/providers.hpp>).

#include <memory>
#include <string>
#include <string_view>

#include <tessuro/providers.hpp>

namespace tessuro {

// One translator for `provider` with `model` (blank: the catalog's); the custom provider takes
// the settings' base_url.
Result<std::unique_ptr<Translator>> build_translator(const TranslateConfig& config,
                                                     std::string_view provider,
                                                     std::string_view model,
                                                     const SecretStore& store);

}  // namespace tessuro
