// The settings, key and watched-folder commands. The page's records carry only what the page
// edits; everything else of the settings file survives every save.

#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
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

// One member of a page record: its key and JSON type (as the argument reader checks them), how
// its value is taken from the settings for the page and how the page's value is put back.
template <class Record>
struct PageField {
  RecordMember member;
  nlohmann::ordered_json (*get)(const Record&);
  void (*set)(Record&, const nlohmann::json&);
};

template <class Member>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
  using Record = R;
};

// The row of the member reached through `first`, then `rest`, under `key`: a text, a path
// (as UTF-8 text) or a flag.
template <auto first, auto... rest>
constexpr auto field(std::string_view key) {
  using R = typename MemberOf<decltype(first)>::Record;
  using T = std::remove_cvref_t<decltype(((std::declval<R&>().*first).*....*rest))>;
  static_assert(std::is_same_v<T, std::string> || std::is_same_v<T, std::filesystem::path> ||
                std::is_same_v<T, bool>);
  constexpr MemberType kType = std::is_same_v<T, bool> ? MemberType::Boolean : MemberType::String;
  return PageField<R>{{key, kType},
                      [](const R& record) -> nlohmann::ordered_json {
                        const T& value = ((record.*first).*....*rest);
                        if constexpr (std::is_same_v<T, std::filesystem::path>) {
                          return path_text(value);
                        } else {
                          return value;
                        }
                      },
                      [](R& record, const nlohmann::json& value) {
                        if constexpr (std::is_same_v<T, bool>) {
                          ((record.*first).*....*rest) = value.get<bool>();
                        } else {
                          ((record.*first).*....*rest) = value.get<std::string>();
                        }
                      }};
}

using C = Config;
constexpr PageField<C> kPreferences[] = {
    field<&C::transcribe, &TranscribeConfig::provider>("transcribeProvider"),
    field<&C::transcribe, &TranscribeConfig::model>("transcribeModel"),
    field<&C::transcribe, &TranscribeConfig::language>("language"),
    field<&C::translate, &TranslateConfig::provider>("translateProvider"),
    field<&C::translate, &TranslateConfig::model>("translateModel"),
    field<&C::translate, &TranslateConfig::target_language>("targetLanguage"),
    field<&C::translate, &TranslateConfig::fallback>("fallbackProvider"),
    // One address for both services: shown from whichever has one, saved to both.
    {{"customUrl", MemberType::String},
     [](const C& config) -> nlohmann::ordered_json {
       return !config.transcribe.base_url.empty() ? config.transcribe.base_url
                                                  : config.translate.base_url;
     },
     [](C& config, const nlohmann::json& value) {
       config.transcribe.base_url = value.get<std::string>();
       config.translate.base_url = config.transcribe.base_url;
     }},
    field<&C::output, &OutputConfig::keep_original>("keepOriginal"),
};

// The page's own members of a watched folder; `recursive` and `added_at` are kept from the file.
using WF = WatchFolder;
constexpr PageField<WF> kWatchedFolder[] = {
    field<&WF::path>("path"),
    field<&WF::backfill>("includeExisting"),
    field<&WF::jav_only>("javOnly"),
};

// The keys and types of a table, for the argument reader.
template <class Record, std::size_t N>
constexpr std::array<RecordMember, N> shape_of(const PageField<Record> (&fields)[N]) {
  std::array<RecordMember, N> shape{};
  for (std::size_t i = 0; i < N; ++i) shape[i] = fields[i].member;
  return shape;
}
constexpr auto kPreferencesShape = shape_of(kPreferences);
constexpr auto kWatchedFolderShape = shape_of(kWatchedFolder);

template <class Record, std::size_t N>
nlohmann::ordered_json page_record(const PageField<Record> (&fields)[N], const Record& record) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const PageField<Record>& field : fields) {
    out[std::string(field.member.first)] = field.get(record);
  }
  return out;
}

// `page` has passed the argument reader with the table's shape: every key is there, typed.
template <class Record, std::size_t N>
void take_page_record(const PageField<Record> (&fields)[N], const nlohmann::json& page,
                      Record& record) {
  for (const PageField<Record>& field : fields) {
    field.set(record, page.at(std::string(field.member.first)));
  }
}

std::uint64_t unix_seconds(std::chrono::system_clock::time_point now) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace

Answer settings_command(CommandContext& context, const Arguments&) {
  Result<Config> config = load_config(context.engine->dirs());
  if (!config) return Answer::error(display(config.error()));
  return Answer::value(to_json_text(page_record(kPreferences, *config)));
}

Answer save_settings_command(CommandContext& context, const Arguments& args) {
  TESSURO_ARG(record, args.record("settings", kPreferencesShape));
  Result<Config> config = load_config(context.engine->dirs());
  if (!config) return Answer::error(display(config.error()));
  take_page_record(kPreferences, *record, *config);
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
      list.push_back(page_record(kWatchedFolder, folder));
    }
  }
  return Answer::value(to_json_text(list));
}

Answer set_watched_folders_command(CommandContext& context, const Arguments& args) {
  TESSURO_ARG(folders, args.records("folders", kWatchedFolderShape));
  Result<Config> config = load_config(context.engine->dirs());
  if (!config) return Answer::error(display(config.error()));
  const std::uint64_t now = unix_seconds(context.clock.now());
  std::vector<WatchFolder> watch;
  watch.reserve(folders.size());
  for (const nlohmann::json* record : folders) {
    WatchFolder folder;
    take_page_record(kWatchedFolder, *record, folder);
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
