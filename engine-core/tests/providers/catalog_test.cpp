// Each catalog row driven through the factories: what the service can do, its default models,
// whether it needs a key, the name the user reads, and the address its clients talk to. The
// clients reach the loopback fake server through the base-address variables (the custom
// provider through its settings).

#include "providers/catalog.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include <tessuro/catalog.hpp>
#include <tessuro/providers.hpp>
#include <tessuro/secrets.hpp>

#include "fakes/fake_server.hpp"
#include "providers/key_masking.hpp"
#include "providers/service_client.hpp"
#include "providers/transcribe/stt_test_util.hpp"
#include "support/temp_dir.hpp"

namespace tessuro {
namespace {

using nlohmann::json;
using test::FakeReply;
using test::FakeServer;
using test::ReceivedRequest;
using test::ScopedEnv;

// NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding): fields in the table's order
struct Row {
  // This must equal the id of the kProviders entry at the same index. It also names the row's
  // environment variables and its path prefix on the fake server.
  const char* id;
  const char* name;
  // Absent: the service can't do it. Empty: the user must name the model.
  std::optional<std::string> transcribe_model;
  std::optional<std::string> translate_model;
  // Rows set to false must send no key header at all.
  bool needs_key;
  // The clients' default address: its scheme and its end ("" when the address is the user's).
  const char* scheme;
  // For the ollama row, scheme holds the whole origin with host and port, so only /v1 is left to
  // compare as the path.
  const char* path;
  const char* key_page;  // end of the page where a key is made; "" for none
  // This says whether the catalog lists a signup page; only that page's https scheme is checked
  // beyond that.
  bool signup_page;
};

// The rows are in the same order as kProviders. deepseek's empty path means its address must end
// right after the host. The custom row leaves scheme, path and key page empty, and its empty
// models mean both of its clients need a chosen model.
const Row kRows[] = {
    {"elevenlabs", "ElevenLabs", "scribe_v2", std::nullopt, true, "https://", "/v1",
     "/app/settings/api-keys", true},
    {"xai", "xAI", "grok-voice-transcribe-2.0", "grok-4.5", true, "https://", "/v1", "x.ai", false},
    {"gemini", "Google Gemini", "gemini-flash-latest", "gemini-flash-latest", true, "https://",
     "/v1beta", "/apikey", false},
    {"openai", "OpenAI", "whisper-1", "gpt-5-mini", true, "https://", "/v1", "/api-keys", false},
    {"deepseek", "DeepSeek", std::nullopt, "deepseek-flash", true, "https://", "", "/api_keys",
     false},
    {"openrouter", "OpenRouter", std::nullopt, "", true, "https://", "/api/v1", "/keys", false},
    {"ollama", "Ollama (on this computer)", std::nullopt, "", false, "http://127.0.0.1:11434",
     "/v1", "/download", false},
    {"custom", "Custom (OpenAI-compatible)", "", "", false, "", "", "", false},
};

// What each kind of client sends, told apart by the endpoint it posts to.
std::string model_sent(const ReceivedRequest& req) {
  // A target such as /gemini/v1beta/models/gemini-flash-latest:generateContent is cut like this: 8
  // skips /models/ and 16 drops :generateContent, which leaves gemini-flash-latest.
  if (req.target.ends_with(":generateContent")) {
    const auto from = req.target.find("/models/") + 8;
    return req.target.substr(from, req.target.size() - from - 16);
  }
  // Chat clients name the model in the JSON body.
  if (req.target.ends_with("/chat/completions")) return json::parse(req.body).value("model", "");
  // Speech clients name the model in a multipart field called model or model_id.
  for (const auto& part : req.form_parts()) {
    if (part.name == "model" || part.name == "model_id") return part.data;
  }
  // This is text no model equals, so a request that carries no model fails the comparison.
  return "<no model>";
}

std::optional<std::string> key_sent(const ReceivedRequest& req) {
  if (auto key = req.header("xi-api-key")) return key;
  if (auto key = req.header("x-goog-api-key")) return key;
  // The headers are tried in this order. For Authorization, the 7 characters of the Bearer prefix
  // and its space are cut, which leaves the key.
  if (auto bearer = req.header("Authorization")) return bearer->substr(7);
  return std::nullopt;
}

// Replies in the shape each client reads, with endpoints told apart as in model_sent. A
// generateContent request carrying inline_data is a transcription and gets cues as text; any other
// gets the translation hallo. Every transcription reply spans 0 to 1 s, which the test expects
// back as the cue 0 to 1000 ms.
FakeReply answer(const ReceivedRequest& req) {
  if (req.target.ends_with(":generateContent")) {
    const bool audio = req.body.find("inline_data") != std::string::npos;
    return FakeReply::json(
        test::answer_with_text(audio ? R"([{"start":0,"end":1,"text":"hi"}])" : "hallo"));
  }
  if (req.target.ends_with("/chat/completions")) {
    return FakeReply::json(R"({"choices":[{"message":{"content":"hallo"}}]})");
  }
  if (req.target.ends_with("/speech-to-text")) {
    return FakeReply::json(
        R"({"additional_formats":[{"requested_format":"srt","content":"1\n00:00:00,000 --> 00:00:01,000\nhi\n"}]})");
  }
  if (req.target.ends_with("/audio/transcriptions")) {
    return FakeReply::json(R"({"text":"hi","segments":[{"start":0,"end":1,"text":"hi"}]})");
  }
  // Any other endpoint gets a 404, so a client that posts to a wrong path fails its call.
  return FakeReply::json(R"({"error":{"message":"unexpected endpoint"}})", 404);
}

template <class T>
void expect_needs_key(const Result<T>& built, const std::string& id) {
  ASSERT_FALSE(built.has_value());
  // The NeedsKey error must name the row's id.
  EXPECT_EQ(test::error_of<errors::NeedsKey>(built).provider, id);
}

template <class T>
void expect_settings_error(const Result<T>& built, const std::string& text) {
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(test::error_of<errors::Settings>(built).text, text);
}

std::string address_of(const Transcriber& masked) {
  // The client is taken out from under the key masking first. Only service clients report a base
  // address; any other type fails the test and yields an empty address.
  const Transcriber& t = unmasked(masked);
  if (const auto* s = dynamic_cast<const ServiceTranscriber*>(&t)) return s->base_url();
  ADD_FAILURE() << "no address for " << t.describe();
  return "";
}

std::string address_of(const Translator& masked) {
  const Translator& t = unmasked(masked);
  if (const auto* s = dynamic_cast<const ServiceTranslator*>(&t)) return s->base_url();
  ADD_FAILURE() << "no address for " << t.describe();
  return "";
}

// Every key and base-address variable unset and an empty credentials file as key store, so
// nothing from the machine leaks in. Variables are set before any client runs.
class CatalogRows : public ::testing::Test {
 protected:
  // Clears every provider's key and base-address variable for the life of the fixture. Each
  // ScopedEnv restores its variable when it is destroyed.
  CatalogRows() {
    for (const auto& row : kProviders) {
      env_.push_back(std::make_unique<ScopedEnv>(key_env_var(row.id).c_str(), nullptr));
      env_.push_back(std::make_unique<ScopedEnv>(base_url_env_var(row.id).c_str(), nullptr));
    }
    // The store reads only this file in the temporary folder, and no test writes it.
    store_.path = dir_ / "credentials.toml";
    store_.use_file = true;
    test::write_file(audio_, "ID3");
  }
  // The variables are undone newest first. A variable set by set() sits above the entry that
  // cleared it, so popping in reverse brings back the machine's own value last.
  ~CatalogRows() override {
    while (!env_.empty()) env_.pop_back();
  }
  void set(const std::string& name, const std::string& value) {
    // This stacks a new ScopedEnv over any earlier one for the same name.
    env_.push_back(std::make_unique<ScopedEnv>(name.c_str(), value.c_str()));
  }

  test::TempDir dir_;
  SecretStore store_;
  std::filesystem::path audio_ = dir_ / "a.mp3";
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

TEST_F(CatalogRows, one_row_per_provider_in_the_settings_order) {
  // The sizes and ids must agree entry by entry, so kRows covers every provider in the catalog's
  // order.
  ASSERT_EQ(kProviders.size(), std::size(kRows));
  for (std::size_t i = 0; i < kProviders.size(); ++i) EXPECT_EQ(kProviders[i].id, kRows[i].id);
}

TEST_F(CatalogRows, factories_build_what_each_row_offers_and_the_clients_reach_the_service) {
  FakeServer server;
  server.set_handler(answer);
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.id);
    const std::string id = row.id;
    // Each row talks to its own path on the one fake server, so the request target shows which row
    // sent it.
    const std::string base = server.url() + "/" + id;
    const bool custom = id == "custom";
    // The custom row takes its address only from its settings, so no variable is set for it.
    if (!custom) set(base_url_env_var(id), base);

    TranscribeConfig stt;
    stt.provider = id;
    stt.base_url = base;
    TranslateConfig tr;
    tr.provider = id;
    tr.base_url = base;
    tr.fallback = "";

    // A key is asked for only where the service needs one, after the model checks.
    if (row.needs_key) {
      if (row.transcribe_model) {
        // An empty default model is filled in first because the model check comes before the key
        // check; without it the error would be the choose-a-model one rather than NeedsKey.
        if (row.transcribe_model->empty()) stt.model = "chosen";
        expect_needs_key(make_transcriber(stt, store_), id);
        // The model is cleared again so the checks below start from the row's own defaults.
        stt.model = "";
      }
      if (row.translate_model) {
        if (row.translate_model->empty()) tr.model = "chosen";
        expect_needs_key(make_translator(tr, store_), id);
        tr.model = "";
      }
      set(key_env_var(id), "key-" + id);
    }

    // Requests are counted from here, so the total below proves each built client sent exactly one
    // request and nothing else was sent.
    const std::size_t before = server.request_count();
    if (!row.transcribe_model) {
      expect_settings_error(make_transcriber(stt, store_),
                            std::string(row.name) + " can't transcribe");
    } else {
      std::string model = *row.transcribe_model;
      if (model.empty()) {
        expect_settings_error(make_transcriber(stt, store_),
                              "Choose a model for " + std::string(row.name));
        model = stt.model = "chosen";
      }
      const auto t = make_transcriber(stt, store_);
      ASSERT_TRUE(t.has_value()) << display(t.error());
      // describe joins the id and the model with a colon, as in openai:whisper-1.
      EXPECT_EQ((*t)->describe(), fmt::format("{}:{}", id, model));
      // xAI's speech-to-text address is fixed, out of the test's reach.
      if (id != "xai") {
        const auto cues = (*t)->transcribe(audio_, "ja", {});
        ASSERT_TRUE(cues.has_value()) << display(cues.error());
        EXPECT_EQ(*cues, (std::vector<Cue>{{0, 1000, "hi"}}));
        const auto req = server.request(server.request_count() - 1);
        EXPECT_TRUE(req.target.starts_with("/" + id + "/")) << req.target;
        EXPECT_EQ(model_sent(req), model);
        // Keyless rows must send no key header at all.
        EXPECT_EQ(key_sent(req), row.needs_key ? std::optional("key-" + id) : std::nullopt);
      }
    }

    if (!row.translate_model) {
      expect_settings_error(make_translator(tr, store_),
                            std::string(row.name) + " can't translate");
    } else {
      std::string model = *row.translate_model;
      if (model.empty()) {
        expect_settings_error(make_translator(tr, store_),
                              "Choose a model for " + std::string(row.name));
        model = tr.model = "chosen";
      }
      const auto t = make_translator(tr, store_);
      ASSERT_TRUE(t.has_value()) << display(t.error());
      EXPECT_EQ((*t)->describe(), fmt::format("{}:{}", id, model));
      const auto text = (*t)->translate("S", "U", {});
      ASSERT_TRUE(text.has_value()) << display(text.error());
      EXPECT_EQ(*text, "hallo");
      const auto req = server.request(server.request_count() - 1);
      EXPECT_TRUE(req.target.starts_with("/" + id + "/")) << req.target;
      EXPECT_EQ(model_sent(req), model);
      EXPECT_EQ(key_sent(req), row.needs_key ? std::optional("key-" + id) : std::nullopt);
    }
    // Worked counts: elevenlabs 1 + 0; xai 0 + 1, since its transcription is skipped; gemini 1 +
    // 1; deepseek 0 + 1.
    const std::size_t sent =
        (row.transcribe_model && id != "xai" ? 1u : 0u) + (row.translate_model ? 1u : 0u);
    EXPECT_EQ(server.request_count() - before, sent);
  }
}

TEST_F(CatalogRows, clients_use_the_fixed_address_of_their_row) {
  // Every row gets a key so that every build gets past the key check.
  for (const Row& row : kRows) set(key_env_var(row.id), "k");
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.id);
    const std::string id = row.id;
    TranscribeConfig stt;
    stt.provider = id;
    // Any model name will do; it only keeps rows with empty defaults from stopping at the model
    // check.
    stt.model = "m";
    // This is a private address with a trailing slash. Service rows must ignore it, while custom
    // keeps it without the slash.
    stt.base_url = "http://10.0.0.5:8080/own/";
    TranslateConfig tr;
    tr.provider = id;
    tr.model = "m";
    tr.base_url = stt.base_url;
    tr.fallback = "";
    std::vector<std::string> addresses;
    // xai's transcriber is left out here and checked after the loop.
    if (row.transcribe_model && id != "xai") {
      addresses.push_back(address_of(**make_transcriber(stt, store_)));
    }
    if (row.translate_model) addresses.push_back(address_of(**make_translator(tr, store_)));
    ASSERT_FALSE(addresses.empty());
    for (const std::string& address : addresses) {
      if (id == "custom") {
        // Only the user's own address, never one of ours.
        EXPECT_EQ(address, "http://10.0.0.5:8080/own");
        continue;
      }
      ASSERT_TRUE(address.starts_with(row.scheme)) << address;
      // The host, then the fixed path and no trailing slash.
      const std::string rest = address.substr(std::string_view(row.scheme).size());
      EXPECT_EQ(rest.substr(std::min(rest.find('/'), rest.size())), row.path) << address;
    }
  }
  // xAI's speech-to-text client posts beside its chat address.
  TranscribeConfig xai;
  xai.provider = "xai";
  const auto stt = make_transcriber(xai, store_);
  const auto chat = make_translator(TranslateConfig{}, store_);
  ASSERT_TRUE(stt.has_value() && chat.has_value());
  // The xai transcriber built from otherwise default settings must report the same base address as
  // the translator from a default TranslateConfig.
  EXPECT_EQ(address_of(**stt), address_of(**chat));
}

TEST(Catalog, key_and_signup_pages_are_https) {
  for (const Row& row : kRows) {
    const ProviderInfo* info = find_provider(row.id);
    ASSERT_NE(info, nullptr) << row.id;
    EXPECT_EQ(info->name, row.name);
    // key_url must exist exactly when the row names a key page, and it must end with that page;
    // for xai the end is the host x.ai itself.
    EXPECT_EQ(info->key_url.empty(), std::string_view(row.key_page).empty()) << row.id;
    if (!info->key_url.empty()) {
      EXPECT_TRUE(info->key_url.starts_with("https://")) << info->key_url;
      EXPECT_TRUE(info->key_url.ends_with(row.key_page)) << info->key_url;
    }
    EXPECT_EQ(!info->signup_url.empty(), row.signup_page) << row.id;
    if (!info->signup_url.empty()) {
      EXPECT_TRUE(info->signup_url.starts_with("https://")) << info->signup_url;
    }
  }
}

TEST(Catalog, find_provider_is_exact) {
  // find_provider must return the very entry in kProviders. Below, ids must match exactly: no case
  // folding, no trimming, and a display name is not an id.
  for (const ProviderInfo& row : kProviders) EXPECT_EQ(find_provider(row.id), &row);
  for (const char* miss :
       {"none", "", "Gemini", "Google Gemini", "xai ", " xai", "XAI", "OpenAI"}) {
    EXPECT_EQ(find_provider(miss), nullptr) << miss;
  }
}

}  // namespace
}  // namespace tessuro
