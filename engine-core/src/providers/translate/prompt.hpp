#pragma once
// The system text sent with every translation request of a job. Pure apart from reading the
// prompt file; safe from any thread.

#include <string>
#include <string_view>

#include <tessuro/config.hpp>
#include <tessuro/result.hpp>

namespace tessuro {

// The built-in template: CR LF line ends, one "{source}" and one "{target}".
extern const std::string_view kBuiltInPrompt;

// The English name for a spoken-language code ("ja", "JPN", " de " ...), or none.
std::string_view language_name(std::string_view code);

// The prompt file's text (or the built-in template) with every "{source}" replaced by the
// spoken language's name (the code itself when it has none), then every "{target}" by the
// target language. A prompt file that cannot be read gives Settings "Couldn't read <path>: <why>".
Result<std::string> system_prompt(const TranslateConfig& config, std::string_view language);

}  // namespace tessuro
