/*
 * Turns a provider id and settings into a ready transcriber or translator. resolve looks the
 * provider up in the catalog, checks that it offers the job, and settles the model, base address
 * and API key. transcriber_for and translator_for then pick the client class by provider id, and
 * the public factories wrap the result in the key mask. make_translator may build a second
 * translator for the fallback provider and chain the two.
 */
#include "providers/providers.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include <tessuro/catalog.hpp>
#include <tessuro/providers.hpp>
#include <tessuro/trim.hpp>
#include <tessuro/utf8.hpp>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "providers/catalog.hpp"
#include "providers/key_masking.hpp"
#include "providers/transcribe/elevenlabs.hpp"
#include "providers/transcribe/gemini.hpp"
#include "providers/transcribe/openai.hpp"
#include "providers/transcribe/xai.hpp"
#include "providers/translate/chat.hpp"
#include "providers/translate/fallback.hpp"
#include "providers/translate/gemini.hpp"
#include "settings/secrets.hpp"

namespace tessuro {

namespace {

// The outcome of resolve: the catalog row, the model (the trimmed setting or the catalog default),
// the base address with trailing slashes removed, and the API key, which stays empty when the
// provider needs none and none is stored.
struct Resolved {
  const ProviderInfo* row = nullptr;
  std::string model;
  std::string base_url;
  std::string api_key;
};

// Steps shared by both factories; `job` is "transcribe" or "translate".
Result<Resolved> resolve(std::string_view id, std::string_view job,
                         const std::optional<std::string_view>& (*model_of)(const ProviderInfo&),
                         std::string_view model, std::string_view settings_base_url,
                         const SecretStore& store) {
  const ProviderInfo* row = find_provider(id);
  if (row == nullptr) return fail(errors::Settings{fmt::format("Unknown provider \"{}\"", id)});
  // The job is offered only when the row has a default model for it; model_of selects which one,
  // so one function serves both factories.
  const std::optional<std::string_view>& default_model = model_of(*row);
  if (!default_model) {
    return fail(errors::Settings{fmt::format("{} can't {}", row->name, job)});
  }
  Resolved r;
  r.row = row;
  r.model = std::string(trim(model));
  if (r.model.empty()) r.model = std::string(*default_model);
  if (r.model.empty())
    return fail(errors::Settings{fmt::format("Choose a model for {}", row->name)});

  // The environment variable outranks both the settings and the catalog, but only when its value
  // is valid UTF-8; otherwise it is treated as unset.
  const std::string variable = base_url_env_var(row->id);
  const char* from_env = std::getenv(variable.c_str());
  if (from_env != nullptr && is_valid_utf8(from_env)) {
    r.base_url = std::string(trim(from_env));
  } else if (row->id == "custom") {
    r.base_url = std::string(trim(settings_base_url));
  } else {
    r.base_url = std::string(row->base_url);
  }
  if (r.base_url.empty()) {
    return fail(errors::Settings{"Enter the server address for the custom provider"});
  }

  // A stored key is used even by a provider that needs none; a missing key fails only when the row
  // needs one.
  if (auto key = get_api_key(store, row->id)) {
    r.api_key = std::move(*key);
  } else if (row->needs_key) {
    // A silent keychain is no missing key: asking the person for one would not help.
    if (key_store_unanswered(store)) {
      return fail(errors::Settings{key_store_unanswered_text(row->name)});
    }
    return fail(errors::NeedsKey{std::string(row->id)});
  }
  while (!r.base_url.empty() && r.base_url.back() == '/') r.base_url.pop_back();
  return r;
}

const std::optional<std::string_view>& transcribe_model_of(const ProviderInfo& row) {
  return row.transcribe_model;
}
const std::optional<std::string_view>& translate_model_of(const ProviderInfo& row) {
  return row.translate_model;
}

// Only the grok 4.5 to 4.7 models of xAI take a reasoning effort.
std::optional<std::string> reasoning_effort_for(std::string_view id, std::string_view model,
                                                std::string_view setting) {
  // Example: model grok-4.6-fast has head grok-4.6 and takes the trimmed setting; grok-4 is
  // shorter than eight characters and takes none, as does any provider other than xai.
  if (id != "xai" || model.size() < 8) return std::nullopt;
  const std::string_view head = model.substr(0, 8);
  if (head != "grok-4.5" && head != "grok-4.6" && head != "grok-4.7") return std::nullopt;
  const std::string_view effort = trim(setting);
  if (effort.empty()) return std::nullopt;
  return std::string(effort);
}

}  // namespace

std::string base_url_env_var(std::string_view provider) {
  // For example, provider openai gives TESSURO_OPENAI_BASE_URL.
  return fmt::format("TESSURO_{}_BASE_URL", ascii_uppercase(provider));
}

namespace {

std::unique_ptr<Transcriber> transcriber_for(Resolved r) {
  const std::string_view id = r.row->id;
  if (id == "xai") {
    // xAI's speech-to-text address is fixed: the resolved base address is not used.
    return std::make_unique<XaiTranscriber>(std::move(r.api_key), std::move(r.model));
  }
  if (id == "gemini") {
    return std::make_unique<GeminiTranscriber>(std::move(r.api_key), std::move(r.model),
                                               std::move(r.base_url));
  }
  if (id == "elevenlabs") {
    return std::make_unique<ElevenLabsTranscriber>(std::move(r.api_key), std::move(r.model),
                                                   std::move(r.base_url));
  }
  // Any id not matched above, the custom provider among them, gets OpenAiTranscriber, which is
  // also given the row's name and id.
  return std::make_unique<OpenAiTranscriber>(std::move(r.api_key), std::move(r.model),
                                             std::move(r.base_url), std::string(r.row->name),
                                             std::string(id));
}

std::unique_ptr<Translator> translator_for(Resolved r, std::string_view reasoning_effort) {
  const std::string_view id = r.row->id;
  if (id == "gemini") {
    return std::make_unique<GeminiTranslator>(std::move(r.api_key), std::move(r.model),
                                              std::move(r.base_url));
  }
  // Only the chat client takes a reasoning effort; it stays empty unless reasoning_effort_for
  // matches both the provider and the model.
  auto effort = reasoning_effort_for(id, r.model, reasoning_effort);
  return std::make_unique<ChatTranslator>(std::move(r.api_key), std::move(r.model),
                                          std::move(r.base_url), std::move(effort),
                                          std::string(r.row->name), std::string(id));
}

}  // namespace

// Every client leaves here behind the mask of its own key: the one way texts decoded from
// replies leave this layer.
Result<std::unique_ptr<Transcriber>> make_transcriber(const TranscribeConfig& config,
                                                      const SecretStore& store) {
  Resolved r = TRY(resolve(config.provider, "transcribe", &transcribe_model_of, config.model,
                           config.base_url, store));
  // The key is copied before r is moved into transcriber_for, because the mask needs its own copy.
  std::string key = r.api_key;
  return with_key_masked(transcriber_for(std::move(r)), std::move(key));
}

Result<std::unique_ptr<Translator>> build_translator(const TranslateConfig& config,
                                                     std::string_view provider,
                                                     std::string_view model,
                                                     const SecretStore& store) {
  Resolved r =
      TRY(resolve(provider, "translate", &translate_model_of, model, config.base_url, store));
  std::string key = r.api_key;
  return with_key_masked(translator_for(std::move(r), config.reasoning_effort), std::move(key));
}

Result<std::unique_ptr<Translator>> make_translator(const TranslateConfig& config,
                                                    const SecretStore& store) {
  auto primary = build_translator(config, config.provider, config.model, store);
  // A fallback is built only when it names a different provider; its model is left blank, so
  // resolve takes the catalog's default.
  const bool wanted = !is_blank(config.fallback) && config.fallback != config.provider;
  if (!wanted) return primary;
  auto fallback = build_translator(config, config.fallback, "", store);
  // Both built: FallbackTranslator chains them. Only one built: that one is returned alone and the
  // other's error is dropped. Neither built: the primary's error is returned.
  if (primary && fallback) {
    return std::make_unique<FallbackTranslator>(std::move(*primary), std::move(*fallback));
  }
  if (primary) return primary;
  if (fallback) return fallback;
  return primary;
}

}  // namespace tessuro
