#pragma once
// layer: providers
// The factories that turn the settings into the transcriber and translator of one job: provider
// looked up in the catalog, model, API base address and key resolved, or the error that tells
// the user what is missing. They send nothing, read the environment and the key store, and may
// run on any thread; every call builds fresh objects.

#include <memory>
#include <string>
#include <string_view>

#include <tessuro/config.hpp>
#include <tessuro/result.hpp>
#include <tessuro/secrets.hpp>
#include <tessuro/transcriber.hpp>
#include <tessuro/translator.hpp>

namespace tessuro {

// "TESSURO_XAI_BASE_URL" for "xai": when set (and valid UTF-8) it decides the provider's base
// address, trimmed; a blank value gives an empty address, which the factories refuse.
std::string base_url_env_var(std::string_view provider);

// Errors, tested in this order: Settings (unknown provider, can't transcribe, no model, no server
// address), NeedsKey.
Result<std::unique_ptr<Transcriber>> make_transcriber(const TranscribeConfig& config,
                                                      const SecretStore& store);

// The configured translator, paired with the fallback provider's (catalog model) when one is
// set and both can be built; when only one can be built, that one alone; when neither, the
// primary's error. Callers skip it when the provider is "none".
Result<std::unique_ptr<Translator>> make_translator(const TranslateConfig& config,
                                                    const SecretStore& store);

}  // namespace tessuro
