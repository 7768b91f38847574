#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <tessuro/catalog.hpp>

namespace tessuro {
namespace {

TEST(Catalog, rows_in_order_with_names_models_and_keys) {
  struct Row {
    const char* id;
    const char* name;
    std::optional<std::string_view> transcribe;
    std::optional<std::string_view> translate;
    bool needs_key;
  };
  const std::vector<Row> expected = {
      {"elevenlabs", "ElevenLabs", "scribe_v2", std::nullopt, true},
      {"xai", "xAI", "grok-voice-transcribe-2.0", "grok-4.5", true},
      {"gemini", "Google Gemini", "gemini-flash-latest", "gemini-flash-latest", true},
      {"openai", "OpenAI", "whisper-1", "gpt-5-mini", true},
      {"deepseek", "DeepSeek", std::nullopt, "deepseek-flash", true},
      {"openrouter", "OpenRouter", std::nullopt, "", true},
      {"ollama", "Ollama (on this computer)", std::nullopt, "", false},
      {"custom", "Custom (OpenAI-compatible)", "", "", false},
  };
  ASSERT_EQ(kProviders.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const ProviderInfo& row = kProviders[i];
    EXPECT_EQ(row.id, expected[i].id);
    EXPECT_EQ(row.name, expected[i].name);
    EXPECT_EQ(row.transcribe_model, expected[i].transcribe) << row.id;
    EXPECT_EQ(row.translate_model, expected[i].translate) << row.id;
    EXPECT_EQ(row.needs_key, expected[i].needs_key) << row.id;
    EXPECT_FALSE(row.base_url.ends_with("/")) << row.id;
  }
}

TEST(Catalog, addresses_keep_the_fixed_paths_schemes_and_port) {
  const std::vector<std::pair<const char*, const char*>> base_suffix = {{"elevenlabs", "/v1"},
                                                                        {"xai", "/v1"},
                                                                        {"gemini", "/v1beta"},
                                                                        {"openai", "/v1"},
                                                                        {"openrouter", "/api/v1"}};
  for (const auto& [id, suffix] : base_suffix) {
    const ProviderInfo* row = find_provider(id);
    ASSERT_NE(row, nullptr);
    EXPECT_TRUE(row->base_url.starts_with("https://")) << id;
    EXPECT_TRUE(row->base_url.ends_with(suffix)) << id;
  }
  EXPECT_TRUE(find_provider("deepseek")->base_url.starts_with("https://"));
  EXPECT_EQ(find_provider("deepseek")->base_url.find('/', 8), std::string_view::npos);
  EXPECT_EQ(find_provider("ollama")->base_url, "http://127.0.0.1:11434/v1");
  EXPECT_EQ(find_provider("custom")->base_url, "");
  EXPECT_TRUE(find_provider("elevenlabs")->key_url.ends_with("/app/settings/api-keys"));
  EXPECT_FALSE(find_provider("elevenlabs")->signup_url.empty());
  EXPECT_TRUE(find_provider("gemini")->key_url.ends_with("/apikey"));
  EXPECT_TRUE(find_provider("openai")->key_url.ends_with("/api-keys"));
  EXPECT_TRUE(find_provider("deepseek")->key_url.ends_with("/api_keys"));
  EXPECT_TRUE(find_provider("openrouter")->key_url.ends_with("/keys"));
  EXPECT_TRUE(find_provider("ollama")->key_url.ends_with("/download"));
  EXPECT_EQ(find_provider("custom")->key_url, "");
  for (const char* id : {"xai", "gemini", "openai", "deepseek", "openrouter", "ollama", "custom"}) {
    EXPECT_EQ(find_provider(id)->signup_url, "") << id;
  }
}

TEST(Catalog, find_provider_is_exact) {
  for (const ProviderInfo& row : kProviders) EXPECT_EQ(find_provider(row.id), &row);
  for (const char* miss :
       {"none", "", "Gemini", "Google Gemini", "xai ", " xai", "XAI", "OpenAI"}) {
    EXPECT_EQ(find_provider(miss), nullptr) << miss;
  }
}

TEST(Catalog, absent_and_empty_models_stay_apart) {
  EXPECT_FALSE(find_provider("elevenlabs")->translate_model.has_value());
  ASSERT_TRUE(find_provider("openrouter")->translate_model.has_value());
  EXPECT_TRUE(find_provider("openrouter")->translate_model->empty());
}

}  // namespace
}  // namespace tessuro
