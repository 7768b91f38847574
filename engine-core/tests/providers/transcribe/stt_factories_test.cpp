// The factories build the xAI, Gemini and OpenAI-compatible clients from the settings, and the
// built clients reach the service at the resolved address.

#include <gtest/gtest.h>

#include <memory>

#include <tessuro/catalog.hpp>
#include <tessuro/providers.hpp>
#include <tessuro/secrets.hpp>

#include "fakes/fake_server.hpp"
#include "providers/transcribe/gemini.hpp"
#include "providers/transcribe/openai.hpp"
#include "providers/transcribe/stt_test_util.hpp"
#include "providers/transcribe/xai.hpp"
#include "providers/translate/chat.hpp"
#include "providers/translate/gemini.hpp"
#include "support/temp_dir.hpp"

namespace tessuro {
namespace {

using test::answer_with_text;
using test::FakeReply;
using test::FakeServer;
using test::ScopedEnv;

// Every key and base-address variable unset and an empty credentials file as key store, so
// nothing from the machine leaks in. Variables are set before any thread starts.
class SttFactories : public ::testing::Test {
 protected:
  // Each catalog provider's key variable and base-URL variable is cleared through a ScopedEnv held
  // in env_ for the fixture's lifetime.
  SttFactories() {
    for (const auto& row : kProviders) {
      env_.push_back(std::make_unique<ScopedEnv>(key_env_var(row.id).c_str(), nullptr));
      env_.push_back(std::make_unique<ScopedEnv>(base_url_env_var(row.id).c_str(), nullptr));
    }
    // The key store reads only a file under the temporary directory.
    store_.path = dir_ / "credentials.toml";
    store_.use_file = true;
    audio_ = dir_ / "a.mp3";
    // A small audio file for the clients that actually send a request.
    test::write_file(audio_, "ID3");
  }
  // Popping from the back undoes the variables newest first, so a variable set twice ends at its
  // value from before the fixture.
  ~SttFactories() override {
    while (!env_.empty()) env_.pop_back();
  }
  // Each set pushes onto the back of env_; the Gemini test relies on this when it pops the last
  // one.
  void set(const std::string& name, const std::string& value) {
    env_.push_back(std::make_unique<ScopedEnv>(name.c_str(), value.c_str()));
  }
  template <class T, class Base>
  static const T& as(const std::unique_ptr<Base>& p) {
    const T* t = dynamic_cast<const T*>(p.get());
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
  // The key " xk " set above comes back trimmed as "xk".
  TranscribeConfig config;
  config.provider = "xai";
  const auto t = make_transcriber(config, store_);
  ASSERT_TRUE(t.has_value()) << display(t.error());
  const auto& xai = as<XaiTranscriber>(*t);
  // The xAI transcriber keeps its fixed endpoint although the base-URL variable is set.
  EXPECT_EQ(xai.endpoint(), "https://api.x.ai/v1/stt");
  EXPECT_EQ(xai.api_key(), "xk");
  EXPECT_EQ(xai.describe(), "xai:grok-voice-transcribe-2.0");
  // chunk_seconds is empty for xAI, unlike Gemini's 360 and OpenAI's 600.
  EXPECT_EQ(xai.chunk_seconds(), std::nullopt);
  // The chat translator of the same provider follows the variable.
  const auto chat = make_translator(TranslateConfig{}, store_);
  ASSERT_TRUE(chat.has_value()) << display(chat.error());
  // The translator's base is exactly the variable's value.
  EXPECT_EQ(as<ChatTranslator>(*chat).base_url(), server.url() + "/v1");
}

TEST_F(SttFactories, gemini_clients_reach_the_resolved_address_with_the_key_in_a_header) {
  FakeServer server;
  // Two replies, consumed in order: the transcript by the transcriber, then the translation by the
  // translator.
  server.push(FakeReply::json(answer_with_text(R"([{"start":1,"end":2,"text":"hi"}])")));
  server.push(FakeReply::json(answer_with_text(R"({"1":"hello"})")));
  set("GEMINI_API_KEY", "gk");
  set("TESSURO_GEMINI_BASE_URL", server.url() + "/v1beta/");
  TranscribeConfig stt;
  stt.provider = "gemini";
  const auto t = make_transcriber(stt, store_);
  ASSERT_TRUE(t.has_value()) << display(t.error());
  // The trailing slash of the variable's value is dropped.
  EXPECT_EQ(as<GeminiTranscriber>(*t).base_url(), server.url() + "/v1beta");
  EXPECT_EQ((*t)->describe(), "gemini:gemini-flash-latest");
  EXPECT_EQ((*t)->chunk_seconds(), std::optional<std::uint32_t>(360));
  const auto cues = (*t)->transcribe(audio_, "ja", {});
  ASSERT_TRUE(cues.has_value()) << display(cues.error());
  EXPECT_EQ(*cues, (std::vector<Cue>{{1000, 2000, "hi"}}));

  TranslateConfig tr;
  tr.provider = "gemini";
  const auto translator = make_translator(tr, store_);
  ASSERT_TRUE(translator.has_value()) << display(translator.error());
  as<GeminiTranslator>(*translator);
  EXPECT_EQ((*translator)->describe(), "gemini:gemini-flash-latest");
  // The translator returns the answer text unchanged.
  EXPECT_EQ((*translator)->translate("S", "U", {}).value(), R"({"1":"hello"})");

  // Both clients use the same target and send the key in the header.
  for (const auto& req : server.requests()) {
    EXPECT_EQ(req.target, "/v1beta/models/gemini-flash-latest:generateContent");
    EXPECT_EQ(req.header("x-goog-api-key"), "gk");
  }
  EXPECT_EQ(server.request_count(), 2u);

  // Without the variable (the last one set): the catalog's address.
  env_.pop_back();
  // With the variable removed, the address comes from the catalog's gemini row.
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
  // With no base-URL variable, OpenAI uses its default address.
  EXPECT_EQ(ot.base_url(), "https://api.openai.com/v1");
  EXPECT_EQ(ot.provider_name(), "OpenAI");
  EXPECT_EQ(ot.api_key(), "sk");
  EXPECT_EQ(ot.describe(), "openai:whisper-1");
  EXPECT_EQ(ot.chunk_seconds(), std::optional<std::uint32_t>(600));

  // The custom provider: the user's address, no key, errors under its display name.
  FakeServer server;
  server.push(FakeReply::json(R"({"error":{"message":"queue full"}})", 503));
  TranscribeConfig custom;
  custom.provider = "custom";
  custom.model = " whisper-large ";
  // Model and address are trimmed and trailing slashes dropped, so " <url>/v1// " becomes
  // "<url>/v1", as the /v1/audio/transcriptions target below shows.
  custom.base_url = " " + server.url() + "/v1// ";
  const auto c = make_transcriber(custom, store_);
  ASSERT_TRUE(c.has_value()) << display(c.error());
  EXPECT_EQ((*c)->describe(), "custom:whisper-large");
  const auto r = (*c)->transcribe(audio_, "ja", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(display(r.error()), "Custom (OpenAI-compatible) returned 503: queue full");
  // The 503 is not retried.
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.request(0).target, "/v1/audio/transcriptions");
  // No Authorization header is sent for the custom provider even though OPENAI_API_KEY is set.
  EXPECT_EQ(server.request(0).header_count("Authorization"), 0u);
}

}  // namespace
}  // namespace tessuro
