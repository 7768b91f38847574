// The settings, key and watched-folder commands. The page's records carry only what the page
// edits; everything else of the settings file survives every save.

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include <tessuro/config.hpp>
#include <tessuro/engine_watch.hpp>
#include <tessuro/errors.hpp>
#include <tessuro/job_queue.hpp>
#include <tessuro/path_compare.hpp>
#include <tessuro/secrets.hpp>
#include <tessuro/trim.hpp>

#include "commands/command_bodies.hpp"
#include "commands/views.hpp"

namespace tessuro::shell {

namespace {

constexpr std::array<RecordMember, 9> kPreferences = {{
    {"transcribeProvider", MemberType::String},
    {"transcribeModel", MemberType::String},
    {"language", MemberType::String},
    {"translateProvider", MemberType::String},
    {"translateModel", MemberType::String},
    {"targetLanguage", MemberType::String},
    {"fallbackProvider", MemberType::String},
    {"customUrl", MemberType::String},
    {"keepOriginal", MemberType::Boolean},
}};

constexpr std::array<RecordMember, 3> kWatchedFolder = {{
    {"path", MemberType::String},
    {"includeExisting", MemberType::Boolean},
    {"javOnly", MemberType::Boolean},
}};

std::string text_member(const nlohmann::json& record, const char* key) {
  return record.at(key).get<std::string>();
}

std::uint64_t unix_seconds(std::chrono::system_clock::time_point now) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace

Answer settings_command(CommandContext& context, const Arguments&) {
  Result<Config> config = load_config(context.engine->dirs());
  if (!config) return Answer::error(display(config.error()));
  nlohmann::ordered_json out;
  out["transcribeProvider"] = config->transcribe.provider;
  out["transcribeModel"] = config->transcribe.model;
  out["language"] = config->transcribe.language;
  out["translateProvider"] = config->translate.provider;
  out["translateModel"] = config->translate.model;
  out["targetLanguage"] = config->translate.target_language;
  out["fallbackProvider"] = config->translate.fallback;
  out["customUrl"] = !config->transcribe.base_url.empty() ? config->transcribe.base_url
                                                          : config->translate.base_url;
  out["keepOriginal"] = config->output.keep_original;
  return Answer::value(dump_compact(out));
}

Answer save_settings_command(CommandContext& context, const Arguments& args) {
  TESSURO_ARG(record, args.record("settings", kPreferences));
  Result<Config> config = load_config(context.engine->dirs());
  if (!config) return Answer::error(display(config.error()));
  config->transcribe.provider = text_member(*record, "transcribeProvider");
  config->transcribe.model = text_member(*record, "transcribeModel");
  config->transcribe.language = text_member(*record, "language");
  config->translate.provider = text_member(*record, "translateProvider");
  config->translate.model = text_member(*record, "translateModel");
  config->translate.target_language = text_member(*record, "targetLanguage");
  config->translate.fallback = text_member(*record, "fallbackProvider");
  const std::string custom_url = text_member(*record, "customUrl");
  config->transcribe.base_url = custom_url;
  config->translate.base_url = custom_url;
  config->output.keep_original = record->at("keepOriginal").get<bool>();
  if (Status saved = apply_config(context.engine, *config); !saved) {
    return Answer::error(display(saved.error()));
  }
  return Answer::null();
}

Answer set_key_command(CommandContext& context, const Arguments& args) {
  TESSURO_ARG(provider, args.text("provider"));
  TESSURO_ARG(key, args.text("key"));
  const SecretStore store = secret_store(context.engine->dirs().config);
  const Status stored =
      is_blank(key) ? delete_api_key(store, provider) : save_api_key(store, provider, key);
  if (!stored) return Answer::error(display(stored.error()));
  for (const Job& job : list_jobs(*context.engine)) {
    const auto* failed = std::get_if<job_status::Failed>(&job.status);
    if (failed != nullptr && failed->key_needed == provider) {
      retry_job(*context.engine, job.id, false);
    }
  }
  return Answer::null();
}

Answer watched_folders_command(CommandContext& context, const Arguments&) {
  auto list = nlohmann::ordered_json::array();
  // The page shows an empty list for a settings file it cannot read; `settings` says why.
  if (Result<Config> config = load_config(context.engine->dirs()); config) {
    for (const WatchFolder& folder : config->watch) {
      nlohmann::ordered_json row;
      row["path"] = path_text(folder.path);
      row["includeExisting"] = folder.backfill;
      row["javOnly"] = folder.jav_only;
      list.push_back(std::move(row));
    }
  }
  return Answer::value(dump_compact(list));
}

Answer set_watched_folders_command(CommandContext& context, const Arguments& args) {
  TESSURO_ARG(folders, args.records("folders", kWatchedFolder));
  Result<Config> config = load_config(context.engine->dirs());
  if (!config) return Answer::error(display(config.error()));
  const std::uint64_t now = unix_seconds(context.clock.now());
  std::vector<WatchFolder> watch;
  watch.reserve(folders.size());
  for (const nlohmann::json* record : folders) {
    WatchFolder folder;
    folder.path = text_member(*record, "path");
    folder.backfill = record->at("includeExisting").get<bool>();
    folder.jav_only = record->at("javOnly").get<bool>();
    folder.recursive = true;
    folder.added_at = now;
    for (const WatchFolder& old : config->watch) {
      if (paths_equal(old.path, folder.path)) {
        folder.recursive = old.recursive;
        folder.added_at = old.added_at;
        break;
      }
    }
    watch.push_back(std::move(folder));
  }
  config->watch = std::move(watch);
  if (Status saved = apply_config(context.engine, *config); !saved) {
    return Answer::error(display(saved.error()));
  }
  return Answer::null();
}

}  // namespace tessuro::shell
