// The provider list and the readiness check. Neither sends anything: building a client only
// reads the catalog, the settings and the key store. Both run on the key line.

#include <tessuro/catalog.hpp>
#include <tessuro/config.hpp>
#include <tessuro/errors.hpp>
#include <tessuro/providers.hpp>
#include <tessuro/secrets.hpp>

#include "commands/command_bodies.hpp"
#include "commands/views.hpp"

namespace tessuro::shell {

namespace {

nlohmann::ordered_json readiness(bool ready, const std::optional<std::string>& key_needed,
                                 std::string message) {
  nlohmann::ordered_json out;
  out["ready"] = ready;
  out["keyNeeded"] = key_needed ? nlohmann::ordered_json(*key_needed) : nullptr;
  out["message"] = std::move(message);
  return out;
}

nlohmann::ordered_json not_ready(const EngineError& error) {
  std::optional<std::string> key_needed;
  if (const auto* needs = std::get_if<errors::NeedsKey>(&error)) key_needed = needs->provider;
  return readiness(false, key_needed, display(error));
}

}  // namespace

Answer providers_command(CommandContext& context, const Arguments&) {
  const SecretStore store = secret_store(context.engine->dirs().config);
  auto list = nlohmann::ordered_json::array();
  for (const ProviderInfo& row : kProviders) {
    // Only whether a key exists leaves this scope; the key itself is dropped here.
    const bool has_key = get_api_key(store, row.id).has_value();
    nlohmann::ordered_json view;
    view["id"] = row.id;
    view["name"] = row.name;
    view["needsKey"] = row.needs_key;
    view["hasKey"] = has_key;
    // No key found because the keychain did not answer: the key may well be there. Once it
    // was silent, the rows after it are not asked again (each would wait its own time out).
    view["keyUnavailable"] = !has_key && key_store_unanswered(store);
    view["keyUrl"] = row.key_url;
    view["signupUrl"] = row.signup_url;
    view["transcribes"] = row.transcribe_model.has_value();
    view["translates"] = row.translate_model.has_value();
    view["transcribeModel"] = row.transcribe_model.value_or("");
    view["translateModel"] = row.translate_model.value_or("");
    list.push_back(std::move(view));
  }
  return Answer::value(to_json_text(list));
}

Answer readiness_command(CommandContext& context, const Arguments&) {
  const SecretStore store = secret_store(context.engine->dirs().config);
  Result<Config> config = load_config(context.engine->dirs());
  if (!config) return Answer::value(to_json_text(not_ready(config.error())));
  if (auto transcriber = make_transcriber(config->transcribe, store); !transcriber) {
    return Answer::value(to_json_text(not_ready(transcriber.error())));
  }
  if (config->translate.provider != "none") {
    if (auto translator = make_translator(config->translate, store); !translator) {
      return Answer::value(to_json_text(not_ready(translator.error())));
    }
  }
  return Answer::value(to_json_text(readiness(true, std::nullopt, "")));
}

}  // namespace tessuro::shell
