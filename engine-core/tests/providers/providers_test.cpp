/*
 * Tests make_transcriber and make_translator: how a provider id from the settings picks a client
 * class, where its key comes from (an environment variable or the credentials file), and how its
 * server address is resolved and trimmed. They also check which errors come back, in which order.
 * The fixtures hold every catalog row's key and base-address variables unset through ScopedEnv and
 * point the SecretStore at a file in a temporary directory, so each test sets exactly the inputs
 * it needs with set. Built objects are inspected through unmasked and dynamic_cast, and several
 * tests send requests to a FakeServer to check addresses, headers and key masking, including keys
 * echoed back JSON-escaped.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <memory>

#include <tessuro/catalog.hpp>
#include <tessuro/providers.hpp>

#include "fakes/fake_server.hpp"
#include "providers/catalog.hpp"
#include "providers/key_masking.hpp"
#include "providers/transcribe/elevenlabs.hpp"
#include "providers/transcribe/gemini.hpp"
#include "providers/transcribe/openai.hpp"
#include "providers/transcribe/stt_test_util.hpp"
#include "providers/transcribe/xai.hpp"
#include "providers/translate/batch.hpp"
#include "providers/translate/chat.hpp"
#include "providers/translate/chat_fake.hpp"
#include "providers/translate/fallback.hpp"
#include "providers/translate/gemini.hpp"
#include "support/temp_dir.hpp"

namespace tessuro {
namespace {

using test::answer_with_text;
using test::FakeReply;
using test::FakeServer;
using test::ScopedEnv;

// Every key and base-address variable unset, and an empty credentials file as key store, so
// nothing from the machine leaks in. Variables are set before any thread starts.
class Factories : public ::testing::Test {
 protected:
  // Two ScopedEnv entries per catalog row, the key variable and the base-address variable, each
  // held unset for the test's duration.
  Factories() {
    for (const auto& row : kProviders) {
      env_.push_back(std::make_unique<ScopedEnv>(key_env_var(row.id).c_str(), nullptr));
      env_.push_back(std::make_unique<ScopedEnv>(base_url_env_var(row.id).c_str(), nullptr));
    }
    // The credentials path lies inside the temporary directory and is not created here, so the
    // store yields no key until a test writes that file.
    store_.path = dir_ / "credentials.toml";
    store_.use_file = true;
  }
  // std::vector does not promise an order for destroying its elements, so popping from the back is
  // what gives the newest-first restore.
  ~Factories() override {
    // Newest first, so each variable gets back what it held before the test.
    while (!env_.empty()) env_.pop_back();
  }
  // Each call adds a new ScopedEnv rather than changing an old one, so setting a name twice stacks
  // two layers, and the destructor unwinds them in reverse.
  void set(const std::string& name, const char* value) {
    env_.push_back(std::make_unique<ScopedEnv>(name.c_str(), value));
  }

  test::TempDir dir_;
  SecretStore store_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// Casts the object that unmasked returns for *t, not *t itself; a wrong class is reported with the
// built translator's describe() text.
template <class T>
const T& as(const std::unique_ptr<Translator>& t) {
  const T* p = dynamic_cast<const T*>(&unmasked(*t));
  EXPECT_NE(p, nullptr) << t->describe();
  return *p;
}

TEST_F(Factories, base_url_variable_names) {
  // The variable name follows from the row id, upper-cased between TESSURO_ and _BASE_URL.
  EXPECT_EQ(base_url_env_var("xai"), "TESSURO_XAI_BASE_URL");
  EXPECT_EQ(base_url_env_var("elevenlabs"), "TESSURO_ELEVENLABS_BASE_URL");
}

TEST_F(Factories, errors_in_the_order_of_the_checks) {
  TranscribeConfig none;
  none.provider = "none";
  // The provider id is matched exactly: a leading space is not trimmed, and the unknown-provider
  // error quotes the id as written.
  EXPECT_EQ(display(make_transcriber(none, store_).error()), "Unknown provider \"none\"");
  none.provider = " elevenlabs";
  EXPECT_EQ(display(make_transcriber(none, store_).error()), "Unknown provider \" elevenlabs\"");

  TranscribeConfig openrouter;
  openrouter.provider = "openrouter";
  // A known provider that lacks the capability fails next, before any key lookup: no key is
  // available in this fixture, yet the error is about the capability.
  EXPECT_EQ(display(make_transcriber(openrouter, store_).error()), "OpenRouter can't transcribe");

  TranslateConfig eleven;
  eleven.provider = "elevenlabs";
  EXPECT_EQ(display(make_translator(eleven, store_).error()), "ElevenLabs can't translate");

  TranslateConfig custom;
  custom.provider = "custom";
  EXPECT_EQ(display(make_translator(custom, store_).error()),
            "Choose a model for Custom (OpenAI-compatible)");
  // With a model given, the blank address is the next failure; "   " counts as blank.
  custom.model = "llama";
  custom.base_url = "   ";
  EXPECT_EQ(display(make_translator(custom, store_).error()),
            "Enter the server address for the custom provider");
  // The transcriber factory asks for the custom model in the same way.
  TranscribeConfig custom_stt;
  custom_stt.provider = "custom";
  EXPECT_EQ(display(make_transcriber(custom_stt, store_).error()),
            "Choose a model for Custom (OpenAI-compatible)");

  // Missing keys come last.
  TranslateConfig openai;
  openai.provider = "openai";
  const auto r = make_translator(openai, store_);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(holds<errors::NeedsKey>(r.error()));
  EXPECT_EQ(display(r.error()), "openai needs an API key");
  TranscribeConfig openai_stt;
  openai_stt.provider = "openai";
  EXPECT_EQ(display(make_transcriber(openai_stt, store_).error()), "openai needs an API key");
  // A default TranscribeConfig names elevenlabs, as the error text shows.
  TranscribeConfig eleven_stt;
  EXPECT_EQ(display(make_transcriber(eleven_stt, store_).error()), "elevenlabs needs an API key");
}

TEST_F(Factories, elevenlabs_transcriber_with_model_address_and_key) {
  set("ELEVENLABS_API_KEY", "  xi-key \n");
  // The key's surrounding spaces and newline are trimmed; a default config picks elevenlabs with
  // its catalog model and address.
  TranscribeConfig config;
  auto t = make_transcriber(config, store_);
  ASSERT_TRUE(t.has_value()) << display(t.error());
  const auto* e = dynamic_cast<const ElevenLabsTranscriber*>(&unmasked(**t));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->describe(), "elevenlabs:scribe_v2");
  EXPECT_EQ(e->api_key(), "xi-key");
  EXPECT_EQ(e->base_url(), std::string(find_provider("elevenlabs")->base_url));
  // The model is trimmed too, and a blank one falls back to the catalog's scribe_v2.
  config.model = "  scribe_v9 ";
  EXPECT_EQ(make_transcriber(config, store_).value()->describe(), "elevenlabs:scribe_v9");
  config.model = " ";
  EXPECT_EQ(make_transcriber(config, store_).value()->describe(), "elevenlabs:scribe_v2");
}

TEST_F(Factories, elevenlabs_through_the_base_url_variable_reaches_the_server) {
  FakeServer server;
  server.push(FakeReply::json(
      R"({"additional_formats":[{"requested_format":"srt","content":"1\n00:00:00,000 --> 00:00:01,000\nhi\n"}]})"));
  set("ELEVENLABS_API_KEY", "k");
  set("TESSURO_ELEVENLABS_BASE_URL", (" " + server.url() + "/v1// ").c_str());
  // The variable's value " <url>/v1// " is trimmed and its trailing slashes dropped, so the upload
  // path joins /v1 cleanly, as the request target below shows.
  const auto t = make_transcriber(TranscribeConfig{}, store_);
  ASSERT_TRUE(t.has_value()) << display(t.error());
  const auto audio = dir_ / "a.mp3";
  test::write_file(audio, "ID3");
  // The reply carries an srt text whose single cue, from 00:00:00,000 to 00:00:01,000, becomes {0,
  // 1000, "hi"} in milliseconds.
  const auto cues = (*t)->transcribe(audio, "ja", {});
  ASSERT_TRUE(cues.has_value()) << display(cues.error());
  EXPECT_EQ(*cues, (std::vector<Cue>{{0, 1000, "hi"}}));
  EXPECT_EQ(server.request(0).target, "/v1/speech-to-text");
}

// A refused key, through each factory against the fake server: the error names the service as
// its catalog row does and carries the row's identifier, which a stored key is looked up by.
// Gemini's requests carry the name "Gemini" and no identifier.
TEST_F(Factories, refused_keys_carry_the_provider_id_of_the_row) {
  FakeServer server;
  // Every request, from any client built in the loop, gets this 401.
  server.set_default(FakeReply::json(R"({"error":{"message":"bad key"}})", 401));
  const auto audio = dir_ / "a.mp3";
  test::write_file(audio, "ID3");
  for (const ProviderInfo& row : kProviders) {
    const std::string id(row.id);
    set(key_env_var(id), "k");
    set(base_url_env_var(id), (server.url() + "/v1").c_str());
    const bool gemini = id == "gemini";
    const std::string name = gemini ? "Gemini" : std::string(row.name);
    const std::string want_id = gemini ? "" : id;
    // Only rows with a catalog translation model are built as translators, and only rows with a
    // transcription model as transcribers.
    if (row.translate_model) {
      TranslateConfig config;
      config.provider = id;
      config.model = "m";
      // An empty fallback keeps the translator single, so the 401 is reported by this row's client
      // and not by a second provider.
      config.fallback = "";
      auto t = make_translator(config, store_);
      ASSERT_TRUE(t.has_value()) << id << ": " << display(t.error());
      const auto r = (*t)->translate("system", "user", {});
      ASSERT_FALSE(r.has_value()) << id;
      const auto* http = std::get_if<errors::Http>(&r.error());
      ASSERT_NE(http, nullptr) << id << ": " << display(r.error());
      EXPECT_EQ(http->provider_name, name);
      EXPECT_EQ(http->provider_id, want_id);
      EXPECT_EQ(http->status, 401);
    }
    // xAI's speech-to-text address is fixed, out of the test's reach.
    if (row.transcribe_model && id != "xai") {
      TranscribeConfig config;
      config.provider = id;
      config.model = "m";
      auto t = make_transcriber(config, store_);
      ASSERT_TRUE(t.has_value()) << id << ": " << display(t.error());
      const auto r = (*t)->transcribe(audio, "ja", {});
      ASSERT_FALSE(r.has_value()) << id;
      const auto* http = std::get_if<errors::Http>(&r.error());
      ASSERT_NE(http, nullptr) << id << ": " << display(r.error());
      EXPECT_EQ(http->provider_name, name);
      EXPECT_EQ(http->provider_id, want_id);
    }
  }
}

// Expected traits of a provider's default transcriber: its describe() label, the chunk length in
// seconds it asks for (nullopt for none), and whether it takes the original audio file.
struct TranscriberCase {
  std::string provider;
  std::string label;
  std::optional<std::uint32_t> chunk;
  bool original_audio;
};

TEST_F(Factories, each_speech_to_text_provider_gets_its_client) {
  // Keys for the four speech-to-text providers, given by their literal variable names rather than
  // through key_env_var.
  for (const char* id : {"ELEVENLABS_API_KEY", "XAI_API_KEY", "GEMINI_API_KEY", "OPENAI_API_KEY"}) {
    set(id, "k");
  }
  const TranscriberCase cases[] = {
      {"elevenlabs", "elevenlabs:scribe_v2", std::nullopt, true},
      {"xai", "xai:grok-voice-transcribe-2.0", std::nullopt, false},
      {"gemini", "gemini:gemini-flash-latest", 360, false},
      {"openai", "openai:whisper-1", 600, false},
  };
  for (const auto& c : cases) {
    TranscribeConfig config;
    config.provider = c.provider;
    const auto t = make_transcriber(config, store_);
    ASSERT_TRUE(t.has_value()) << c.provider << ": " << display(t.error());
    EXPECT_EQ((*t)->describe(), c.label);
    EXPECT_EQ((*t)->chunk_seconds(), c.chunk) << c.provider;
    EXPECT_EQ((*t)->accepts_original_audio(), c.original_audio) << c.provider;
  }
  TranscribeConfig gemini;
  gemini.provider = "gemini";
  // A Gemini config with no model builds a GeminiTranscriber.
  EXPECT_NE(dynamic_cast<const GeminiTranscriber*>(&unmasked(**make_transcriber(gemini, store_))),
            nullptr);

  TranscribeConfig custom;
  custom.provider = "custom";
  custom.model = "whisper-large";
  // The trailing slash of the custom address is dropped, and no key is needed, so api_key stays
  // empty.
  custom.base_url = "http://127.0.0.1:8000/v1/";
  const auto t = make_transcriber(custom, store_);
  ASSERT_TRUE(t.has_value()) << display(t.error());
  const auto* openai = dynamic_cast<const OpenAiTranscriber*>(&unmasked(**t));
  ASSERT_NE(openai, nullptr);
  EXPECT_EQ(openai->describe(), "custom:whisper-large");
  EXPECT_EQ(openai->base_url(), "http://127.0.0.1:8000/v1");
  EXPECT_EQ(openai->provider_name(), "Custom (OpenAI-compatible)");
  EXPECT_EQ(openai->api_key(), "");
}

TEST_F(Factories, xai_transcriber_keeps_its_own_address) {
  set("XAI_API_KEY", "k");
  set("TESSURO_XAI_BASE_URL", "http://127.0.0.1:1234/v1");
  // The transcriber keeps the catalog address even with the variable set; the translator of the
  // same row follows it, as a later test shows.
  TranscribeConfig config;
  config.provider = "xai";
  const auto t = make_transcriber(config, store_);
  ASSERT_TRUE(t.has_value()) << display(t.error());
  const auto* xai = dynamic_cast<const XaiTranscriber*>(&unmasked(**t));
  ASSERT_NE(xai, nullptr);
  EXPECT_EQ(xai->base_url(), std::string(find_provider("xai")->base_url));
}

TEST_F(Factories, gemini_translates_through_its_own_client) {
  set("GEMINI_API_KEY", "g");
  TranslateConfig config;
  config.provider = "gemini";
  config.fallback = "xai";  // no key: dropped
  // With no xai key set, the fallback cannot be built and is dropped, leaving the Gemini
  // translator alone.
  const auto t = make_translator(config, store_);
  ASSERT_TRUE(t.has_value()) << display(t.error());
  EXPECT_NE(dynamic_cast<const GeminiTranslator*>(&unmasked(**t)), nullptr);
  EXPECT_EQ((*t)->describe(), "gemini:gemini-flash-latest");
}

TEST_F(Factories, keys_from_the_credentials_file_and_keyless_providers) {
  // The file gives a key for xai, the provider a default TranslateConfig uses; no environment key
  // is set, so the file's key is the one taken.
  test::write_file(store_.path, "xai = \"file-key\"\n");
  const auto xai = make_translator(TranslateConfig{}, store_);
  ASSERT_TRUE(xai.has_value()) << display(xai.error());
  EXPECT_EQ(as<ChatTranslator>(*xai).api_key(), "file-key");

  TranslateConfig ollama;
  // Ollama needs no key: building succeeds with an empty api_key and the catalog's local address.
  ollama.provider = "ollama";
  ollama.model = "qwen3";
  const auto t = make_translator(ollama, store_);
  ASSERT_TRUE(t.has_value()) << display(t.error());
  const auto& chat = as<ChatTranslator>(*t);
  EXPECT_EQ(chat.api_key(), "");
  EXPECT_EQ(chat.base_url(), "http://127.0.0.1:11434/v1");
  EXPECT_EQ(chat.provider_name(), "Ollama (on this computer)");
  EXPECT_EQ(chat.describe(), "ollama:qwen3");
}

TEST_F(Factories, custom_address_slashes_and_variables) {
  TranslateConfig custom;
  custom.provider = "custom";
  custom.model = " llama ";
  custom.base_url = " http://10.0.0.5:8080/v1/// ";
  auto t = make_translator(custom, store_);
  ASSERT_TRUE(t.has_value()) << display(t.error());
  EXPECT_EQ(as<ChatTranslator>(*t).base_url(), "http://10.0.0.5:8080/v1");
  EXPECT_EQ((*t)->describe(), "custom:llama");

  // An address of slashes only is stripped to nothing, without an error.
  custom.base_url = "///";
  EXPECT_EQ(as<ChatTranslator>(make_translator(custom, store_).value()).base_url(), "");

  // The variable wins over the settings.
  set("TESSURO_CUSTOM_BASE_URL", "http://127.0.0.1:9/x/");
  // The variable's own trailing slash is stripped as well.
  EXPECT_EQ(as<ChatTranslator>(make_translator(custom, store_).value()).base_url(),
            "http://127.0.0.1:9/x");
  // Set but blank: refused even though the settings name one.
  set("TESSURO_CUSTOM_BASE_URL", "  ");
  EXPECT_EQ(display(make_translator(custom, store_).error()),
            "Enter the server address for the custom provider");
  // Not valid UTF-8: counts as unset.
  set("TESSURO_CUSTOM_BASE_URL", "http://\xff/");
  // This newest layer replaces the blank value; being invalid UTF-8 it counts as unset, so
  // custom.base_url applies.
  custom.base_url = "http://s/v1";
  EXPECT_EQ(as<ChatTranslator>(make_translator(custom, store_).value()).base_url(), "http://s/v1");
}

TEST_F(Factories, xai_base_url_variable_moves_the_translator) {
  set("XAI_API_KEY", "k");
  set("TESSURO_XAI_BASE_URL", "http://127.0.0.1:1234/v1/");
  EXPECT_EQ(as<ChatTranslator>(make_translator(TranslateConfig{}, store_).value()).base_url(),
            "http://127.0.0.1:1234/v1");
  set("TESSURO_XAI_BASE_URL", "");
  // An empty variable is refused with the custom provider's message. The xai transcriber, which
  // otherwise ignores this variable's address, is refused as well.
  EXPECT_EQ(display(make_translator(TranslateConfig{}, store_).error()),
            "Enter the server address for the custom provider");
  TranscribeConfig xai_stt;
  xai_stt.provider = "xai";
  EXPECT_EQ(display(make_transcriber(xai_stt, store_).error()),
            "Enter the server address for the custom provider");
}

// One row of the reasoning-effort table: provider, model (empty for the catalog default), the raw
// setting, and the effort the built ChatTranslator should carry, nullopt for none.
struct EffortCase {
  std::string provider;
  std::string model;
  std::string setting;
  std::optional<std::string> effort;
};

TEST_F(Factories, reasoning_effort_only_for_xai_grok_4_5_to_4_7) {
  set("XAI_API_KEY", "k");
  set("OPENAI_API_KEY", "k");
  // Accepted are xai models grok-4.5, grok-4.6 and grok-4.7, including longer names such as
  // grok-4.7-fast-reasoning. Rejected are other versions, the incomplete grok-4., upper case, a
  // blank setting and any provider but xai. The setting is trimmed, so " high " gives high.
  const EffortCase cases[] = {
      {"xai", "", "low", "low"},  // the catalog's grok-4.5
      {"xai", "grok-4.5", " high ", "high"},
      {"xai", "grok-4.6", "low", "low"},
      {"xai", "grok-4.7-fast-reasoning", "medium", "medium"},
      {"xai", "grok-4", "low", std::nullopt},
      {"xai", "grok-4.", "low", std::nullopt},
      {"xai", "GROK-4.5", "low", std::nullopt},
      {"xai", "grok-4.8", "low", std::nullopt},
      {"xai", "grok-3", "low", std::nullopt},
      {"xai", "grok-4.5", "  ", std::nullopt},
      {"openai", "grok-4.5", "low", std::nullopt},
  };
  for (const auto& c : cases) {
    TranslateConfig config;
    config.provider = c.provider;
    config.model = c.model;
    config.reasoning_effort = c.setting;
    const auto t = make_translator(config, store_);
    ASSERT_TRUE(t.has_value()) << display(t.error());
    EXPECT_EQ(as<ChatTranslator>(*t).reasoning_effort(), c.effort) << c.provider << " " << c.model;
  }
}

TEST_F(Factories, fallback_pairs_and_single_survivors) {
  set("XAI_API_KEY", "k");
  set("OPENAI_API_KEY", "k2");
  TranslateConfig config;
  config.model = "grok-4.6";
  config.fallback = "openai";
  auto t = make_translator(config, store_);
  ASSERT_TRUE(t.has_value()) << display(t.error());
  // With both keys set and a different fallback provider, the result is a FallbackTranslator whose
  // describe() joins both with then.
  const auto& pair = as<FallbackTranslator>(*t);
  EXPECT_EQ(pair.describe(), "xai:grok-4.6 then openai:gpt-5-mini");
  // The fallback takes its catalog model, never the primary's.
  EXPECT_EQ(dynamic_cast<const ChatTranslator&>(unmasked(pair.fallback())).model(), "gpt-5-mini");

  // The same provider twice, or a blank fallback: no pair.
  config.fallback = "xai";
  EXPECT_EQ(make_translator(config, store_).value()->describe(), "xai:grok-4.6");
  config.fallback = "  ";
  EXPECT_EQ(make_translator(config, store_).value()->describe(), "xai:grok-4.6");

  // A fallback that cannot be built (no catalog model) is dropped.
  for (const char* id : {"openrouter", "ollama", "custom", "elevenlabs", "nope"}) {
    // Even an unknown id such as nope is dropped silently rather than reported, and the primary
    // alone is returned.
    config.fallback = id;
    EXPECT_EQ(make_translator(config, store_).value()->describe(), "xai:grok-4.6") << id;
  }
}

TEST_F(Factories, primary_without_key_leaves_the_fallback_alone) {
  set("OPENAI_API_KEY", "k2");
  TranslateConfig config;
  config.fallback = "openai";
  // The default primary is xai, whose key is not set here, so the fallback is used on its own with
  // its catalog model.
  auto t = make_translator(config, store_);
  ASSERT_TRUE(t.has_value()) << display(t.error());
  EXPECT_EQ((*t)->describe(), "openai:gpt-5-mini");
  // Neither can be built: the primary's error.
  config.fallback = "openrouter";
  // openrouter has no catalog model, so neither side builds, and the xai key error is returned.
  const auto r = make_translator(config, store_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(display(r.error()), "xai needs an API key");
}

TEST_F(Factories, built_translators_talk_to_the_service) {
  FakeServer server;
  server.push(FakeReply::json(R"({"choices":[{"message":{"content":"hallo"}}]})"));
  set("DEEPSEEK_API_KEY", "ds");
  set("TESSURO_DEEPSEEK_BASE_URL", server.url().c_str());
  // The variable holds the bare server address, so the chat path is appended directly as
  // /chat/completions with no /v1; the model in the body is the row's catalog default.
  TranslateConfig config;
  config.provider = "deepseek";
  const auto t = make_translator(config, store_);
  ASSERT_TRUE(t.has_value()) << display(t.error());
  EXPECT_EQ((*t)->translate("S", "U", {}).value(), "hallo");
  const auto req = server.request(0);
  EXPECT_EQ(req.target, "/chat/completions");
  EXPECT_EQ(req.header("Authorization"), "Bearer ds");
  EXPECT_EQ(nlohmann::json::parse(req.body)["model"], "deepseek-flash");
}

// Every key and base-address variable unset and an empty credentials file as key store, so
// nothing from the machine leaks in. Variables are set before any thread starts.
class SttFactories : public ::testing::Test {
 protected:
  // Same setup as Factories, plus a small audio file at audio_ that the transcription tests send.
  SttFactories() {
    for (const auto& row : kProviders) {
      env_.push_back(std::make_unique<ScopedEnv>(key_env_var(row.id).c_str(), nullptr));
      env_.push_back(std::make_unique<ScopedEnv>(base_url_env_var(row.id).c_str(), nullptr));
    }
    store_.path = dir_ / "credentials.toml";
    store_.use_file = true;
    audio_ = dir_ / "a.mp3";
    test::write_file(audio_, "ID3");
  }
  // Unwinds the layers newest first, as in Factories.
  ~SttFactories() override {
    while (!env_.empty()) env_.pop_back();
  }
  // Takes std::string values, so server.url() results can be passed directly; this overload always
  // sets a value and never unsets one.
  void set(const std::string& name, const std::string& value) {
    env_.push_back(std::make_unique<ScopedEnv>(name.c_str(), value.c_str()));
  }
  // Unlike Factories' as, a wrong class records the failure and then ends the process with
  // std::abort, so no caller continues with a reference to the wrong type.
  template <class T, class Base>
  static const T& as(const std::unique_ptr<Base>& p) {
    const T* t = dynamic_cast<const T*>(&unmasked(*p));
    if (t == nullptr) {
      ADD_FAILURE() << "built " << p->describe();
      std::abort();
    }
    return *t;
  }

  test::TempDir dir_;
  SecretStore store_;
  std::filesystem::path audio_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

TEST_F(SttFactories, xai_transcriber_keeps_its_own_address_under_the_variable) {
  FakeServer server;
  set("XAI_API_KEY", " xk ");
  set("TESSURO_XAI_BASE_URL", server.url() + "/v1");
  // The key is trimmed; the transcriber stays on the catalog's address, while the chat translator
  // from a default config follows the variable.
  TranscribeConfig config;
  config.provider = "xai";
  const auto t = make_transcriber(config, store_);
  ASSERT_TRUE(t.has_value()) << display(t.error());
  const auto& xai = as<XaiTranscriber>(*t);
  EXPECT_EQ(xai.base_url(), "https://api.x.ai/v1");
  EXPECT_EQ(xai.api_key(), "xk");
  EXPECT_EQ(xai.describe(), "xai:grok-voice-transcribe-2.0");
  EXPECT_EQ(xai.chunk_seconds(), std::nullopt);
  // The chat translator of the same provider follows the variable.
  const auto chat = make_translator(TranslateConfig{}, store_);
  ASSERT_TRUE(chat.has_value()) << display(chat.error());
  EXPECT_EQ(as<ChatTranslator>(*chat).base_url(), server.url() + "/v1");
}

TEST_F(SttFactories, gemini_clients_reach_the_resolved_address_with_the_key_in_a_header) {
  FakeServer server;
  // Replies are served in order: the first, a segment list in seconds, answers the transcription,
  // and the second answers the translation.
  server.push(FakeReply::json(answer_with_text(R"([{"start":1,"end":2,"text":"hi"}])")));
  server.push(FakeReply::json(answer_with_text(R"({"1":"hello"})")));
  set("GEMINI_API_KEY", "gk");
  set("TESSURO_GEMINI_BASE_URL", server.url() + "/v1beta/");
  TranscribeConfig stt;
  stt.provider = "gemini";
  const auto t = make_transcriber(stt, store_);
  ASSERT_TRUE(t.has_value()) << display(t.error());
  EXPECT_EQ(as<GeminiTranscriber>(*t).base_url(), server.url() + "/v1beta");
  EXPECT_EQ((*t)->describe(), "gemini:gemini-flash-latest");
  EXPECT_EQ((*t)->chunk_seconds(), std::optional<std::uint32_t>(360));
  const auto cues = (*t)->transcribe(audio_, "ja", {});
  ASSERT_TRUE(cues.has_value()) << display(cues.error());
  // A start of 1 and an end of 2, in seconds, become 1000 and 2000 milliseconds.
  EXPECT_EQ(*cues, (std::vector<Cue>{{1000, 2000, "hi"}}));

  TranslateConfig tr;
  tr.provider = "gemini";
  const auto translator = make_translator(tr, store_);
  ASSERT_TRUE(translator.has_value()) << display(translator.error());
  // Called only for its check: as aborts the process if the translator is not a GeminiTranslator.
  as<GeminiTranslator>(*translator);
  EXPECT_EQ((*translator)->describe(), "gemini:gemini-flash-latest");
  EXPECT_EQ((*translator)->translate("S", "U", {}).value(), R"({"1":"hello"})");

  // Both requests go to the trimmed address with the model in the path, and they carry the key in
  // a header rather than in the URL.
  for (const auto& req : server.requests()) {
    EXPECT_EQ(req.target, "/v1beta/models/gemini-flash-latest:generateContent");
    EXPECT_EQ(req.header("x-goog-api-key"), "gk");
  }
  EXPECT_EQ(server.request_count(), 2u);

  // Without the variable (the last one set): the catalog's address.
  env_.pop_back();
  EXPECT_EQ(as<GeminiTranscriber>(make_transcriber(stt, store_).value()).base_url(),
            std::string(find_provider("gemini")->base_url));
}

TEST_F(SttFactories, openai_and_custom_transcribers) {
  set("OPENAI_API_KEY", "sk");
  TranscribeConfig openai;
  openai.provider = "openai";
  const auto o = make_transcriber(openai, store_);
  ASSERT_TRUE(o.has_value()) << display(o.error());
  const auto& ot = as<OpenAiTranscriber>(*o);
  EXPECT_EQ(ot.base_url(), "https://api.openai.com/v1");
  EXPECT_EQ(ot.provider_name(), "OpenAI");
  EXPECT_EQ(ot.api_key(), "sk");
  EXPECT_EQ(ot.describe(), "openai:whisper-1");
  EXPECT_EQ(ot.chunk_seconds(), std::optional<std::uint32_t>(600));

  // The custom provider: the user's address, no key, errors under its display name.
  FakeServer server;
  // The custom transcription is answered with a 503, whose message the error quotes under the
  // custom display name.
  server.push(FakeReply::json(R"({"error":{"message":"queue full"}})", 503));
  TranscribeConfig custom;
  custom.provider = "custom";
  custom.model = " whisper-large ";
  // The address has spaces and two trailing slashes; after trimming, the request goes to
  // /v1/audio/transcriptions.
  custom.base_url = " " + server.url() + "/v1// ";
  const auto c = make_transcriber(custom, store_);
  ASSERT_TRUE(c.has_value()) << display(c.error());
  EXPECT_EQ((*c)->describe(), "custom:whisper-large");
  const auto r = (*c)->transcribe(audio_, "ja", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(display(r.error()), "Custom (OpenAI-compatible) returned 503: queue full");
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.request(0).target, "/v1/audio/transcriptions");
  // With no key, no Authorization header is sent at all.
  EXPECT_EQ(server.request(0).header_count("Authorization"), 0u);
}

// A service that writes the key back JSON-escaped gets past the mask on the raw bytes: every
// text decoded from its replies is masked as it leaves the client.
TEST_F(SttFactories, a_key_echoed_with_json_escapes_is_masked_in_errors_and_texts) {
  const std::string key = "tk-custom/Z9q0123456789";
  set("TESSURO_CUSTOM_API_KEY", key);
  FakeServer server;
  TranscribeConfig stt;
  stt.provider = "custom";
  stt.model = "whisper-large";
  stt.base_url = server.url() + "/v1";
  TranslateConfig tr;
  tr.provider = "custom";
  tr.model = "llama";
  tr.base_url = stt.base_url;
  const auto transcriber = make_transcriber(stt, store_);
  const auto translator = make_translator(tr, store_);
  ASSERT_TRUE(transcriber.has_value()) << display(transcriber.error());
  ASSERT_TRUE(translator.has_value()) << display(translator.error());

  // How a serialiser may spell the key inside a JSON string.
  const auto slashes = [](const std::string& k) {
    std::string out;
    // Writes each slash as a backslash followed by a slash and keeps every other character.
    for (const char c : k) out += c == '/' ? std::string("\\/") : std::string(1, c);
    return out;
  };
  const auto unicode = [](const std::string& k) {
    std::string out;
    for (const char c : k) out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
    return out;
  };
  // The translation content as a JSON string holding the answer's own JSON text.
  const auto chat_content = [](const std::string& content_json_string) {
    return R"({"choices":[{"message":{"role":"assistant","content":)" + content_json_string +
           "}}]}";
  };
  struct Case {
    std::string what;
    FakeReply reply;
    bool translate;
  };
  // Six cases per spelling, twelve in all; each queues one reply, consumed by one transcription or
  // one translation.
  std::vector<Case> cases;
  for (const auto& [spelling, escape] :
       std::vector<std::pair<std::string, std::function<std::string(const std::string&)>>>{
           {"\\/", slashes}, {"\\u00xx", unicode}}) {
    // Decoded, the key is 23 characters, so in the cut case 290 'x' plus the key make a
    // 313-character message whose first 300 would still hold tk-custom/ if masking came after the
    // cut.
    const std::string k = escape(key);
    const FakeReply refused =
        FakeReply::json(R"({"error":{"message":"Invalid key )" + k + R"( for this model"}})", 401);
    // The same refused reply is queued twice, once for the upload and once for the chat request.
    cases.push_back({spelling + " in a 401 to the upload", refused, false});
    cases.push_back({spelling + " in a 401 to the chat request", refused, true});
    // Masked before the message is cut to 300 characters: no start of the key is left.
    cases.push_back(
        {spelling + " across the cut of a message",
         FakeReply::json(R"({"error":{"message":")" + std::string(290, 'x') + k + R"("}})", 401),
         false});
    // In a successful transcript the key sits in the cue text, which is what shown takes from the
    // first cue.
    cases.push_back(
        {spelling + " in a transcript",
         FakeReply::json(R"({"segments":[{"start":0,"end":1,"text":"said )" + k + R"("}]})"),
         false});
    // Escaped once: the reply's own decoding reveals the key.
    cases.push_back({spelling + " in a translation",
                     FakeReply::json(chat_content(
                         R"("{\"translations\":[{\"index\":1,\"text\":\"said )" + k + R"(\"}]}")")),
                     true});
    // Escaped inside the answer's JSON: only the batch's decoding reveals it.
    cases.push_back({spelling + " in a translation's own JSON",
                     FakeReply::json(test::chat_reply_body(
                         R"({"translations":[{"index":1,"text":"said )" + k + R"("}]})")),
                     true});
  }
  for (const Case& c : cases) {
    server.push(c.reply);
    std::string shown;
    if (c.translate) {
      const std::vector<std::string> texts = {"hello"};
      // One text goes through translate_batch, so both decodings of a chat answer apply; results
      // are joined with | and an error is shown as its display text.
      const auto r = translate_batch(**translator, "system", texts, {});
      shown = r ? fmt::format("{}", fmt::join(*r, "|")) : display(r.error());
    } else {
      const auto r = (*transcriber)->transcribe(audio_, "ja", {});
      shown = r ? (r->empty() ? std::string() : r->front().text) : display(r.error());
    }
    // Both checks must hold: no trace of the key's start, and the mask text in its place, so an
    // empty or lost text fails too.
    EXPECT_EQ(shown.find("tk-custom"), std::string::npos) << c.what << ": " << shown;
    EXPECT_NE(shown.find(kMaskedKey), std::string::npos) << c.what << ": " << shown;
  }
}

}  // namespace
}  // namespace tessuro
