/*
 * Exercises the "providers" and "readiness" commands through the CommandsTest fixture, whose
 * call() returns a reply that carries an ok flag and the JSON text the page would receive. The
 * listing test fixes both the parsed rows and the exact serialized field order. The key tests rely
 * on the file-based secret store and the cleared key variables set up in test_main, so every row
 * starts without a key. Readiness cases rewrite the config and the credentials file on each pass,
 * so no case sees the keys or settings of the one before.
 */
#include <gtest/gtest.h>

#include <tessuro/secrets.hpp>

#include "fakes.hpp"

namespace tessuro::shell::test {
namespace {

using tessuro::test::ScopedEnv;

// Adds two helpers on top of the shared command fixture: one stores a key, the other reads back
// each provider's hasKey flag.
class ProviderCommandsTest : public CommandsTest {
 protected:
  // The ASSERT here returns only from this helper, so a failed save is reported but the calling
  // test goes on running.
  void store_key(const char* provider, const char* key) {
    ASSERT_TRUE(save_api_key(secret_store(dirs().config), provider, key));
  }
  // Gives one flag per catalog row, in the order "providers" lists them, so index 3 is always the
  // fourth row.
  std::vector<bool> has_keys() {
    std::vector<bool> out;
    for (const auto& row : value_of(call("providers"))) out.push_back(row["hasKey"]);
    return out;
  }
};

// The order matters to the page: the rows are compared by index against the table below, and the
// first row is also the default transcription provider.
TEST_F(ProviderCommandsTest, providers_lists_the_catalog_in_order) {
  const nlohmann::json rows = value_of(call("providers"));
  // Checked first so that rows[i] in the loop below stays in range for all eight indexes.
  ASSERT_EQ(rows.size(), 8u);
  const struct {
    const char* id;
    const char* name;
    bool needs_key, transcribes, translates;
    const char* transcribe_model;
    const char* translate_model;
  } expected[] = {
      {"elevenlabs", "ElevenLabs", true, true, false, "scribe_v2", ""},
      {"xai", "xAI", true, true, true, "grok-voice-transcribe-2.0", "grok-4.5"},
      {"gemini", "Google Gemini", true, true, true, "gemini-flash-latest", "gemini-flash-latest"},
      {"openai", "OpenAI", true, true, true, "whisper-1", "gpt-5-mini"},
      {"deepseek", "DeepSeek", true, false, true, "", "deepseek-flash"},
      {"openrouter", "OpenRouter", true, false, true, "", ""},
      {"ollama", "Ollama (on this computer)", false, false, true, "", ""},
      {"custom", "Custom (OpenAI-compatible)", false, true, true, "", ""},
  };
  // The bound 8 matches the size asserted above; if the catalog grows, both numbers and the table
  // must change together.
  for (std::size_t i = 0; i < 8; ++i) {
    const auto& row = rows[i];
    const auto& want = expected[i];
    EXPECT_EQ(row["id"], want.id);
    EXPECT_EQ(row["name"], want.name);
    EXPECT_EQ(row["needsKey"], want.needs_key) << want.id;
    // It is false for every row because no key is stored yet and test_main clears all key
    // variables before the tests start.
    EXPECT_EQ(row["hasKey"], false) << want.id;
    EXPECT_EQ(row["transcribes"], want.transcribes) << want.id;
    EXPECT_EQ(row["translates"], want.translates) << want.id;
    EXPECT_EQ(row["transcribeModel"], want.transcribe_model) << want.id;
    EXPECT_EQ(row["translateModel"], want.translate_model) << want.id;
    // Only the first row has a signup address, and only the custom row has no key address.
    EXPECT_EQ(row["signupUrl"] != "", std::string_view(want.id) == "elevenlabs") << want.id;
    EXPECT_EQ(row["keyUrl"] == "", std::string_view(want.id) == "custom") << want.id;
  }
  // The parsed checks above ignore field order and never look at keyUnavailable, so these text
  // checks pin the exact order in which the fields are sent.
  EXPECT_TRUE(
      call("providers")
          .text.starts_with(
              R"([{"id":"elevenlabs","name":"ElevenLabs","needsKey":true,"hasKey":false,"keyUnavailable":false,"keyUrl":"https://)"));
  // The text ends in "}]", so the custom row must be the last element of the array.
  EXPECT_NE(
      call("providers")
          .text.find(
              R"x({"id":"custom","name":"Custom (OpenAI-compatible)","needsKey":false,"hasKey":false,"keyUnavailable":false,"keyUrl":"","signupUrl":"","transcribes":true,"translates":true,"transcribeModel":"","translateModel":""}])x"),
      std::string::npos);
}

// The key variable, whenever it is set, decides hasKey instead of the stored key, even when the
// variable holds only blanks.
TEST_F(ProviderCommandsTest, has_key_follows_the_key_variable_before_the_store) {
  store_key("gemini", "stored-gemini-key");
  // Only the gemini row, at index 2, has a stored key at this point.
  EXPECT_EQ(has_keys(), (std::vector<bool>{false, false, true, false, false, false, false, false}));
  {
    // The variable holds only for this block, which is why index 3 returns to false as soon as the
    // block ends.
    ScopedEnv openai("OPENAI_API_KEY", "sk-from-env");
    EXPECT_TRUE(has_keys()[3]);
  }
  store_key("openai", "stored-openai-key");
  {
    // A variable of blanks decides too: no key, although one is stored.
    ScopedEnv openai("OPENAI_API_KEY", "   ");
    // This is false although a key was stored on the line above, because the blank variable takes
    // precedence over the store.
    EXPECT_FALSE(has_keys()[3]);
  }
  // With the variable gone again, the stored key counts.
  EXPECT_TRUE(has_keys()[3]);
  // The key itself never reaches the page.
  EXPECT_EQ(call("providers").text.find("stored-"), std::string::npos);
}

// Readiness checks transcription before translation and answers with the first problem it finds;
// keyNeeded is set only when a missing key is the cause.
TEST_F(ProviderCommandsTest, readiness_reports_the_first_problem) {
  struct Case {
    const char* name;
    const char* toml;
    std::vector<const char*> keys;  // providers with a stored key
    const char* answer;
  };
  // The answers are compared as exact text, so they fix the order of the fields as well as their
  // values and the wording of each message.
  const Case cases[] = {
      {"defaults, no keys: transcription first",
       "",
       {},
       R"({"ready":false,"keyNeeded":"elevenlabs","message":"elevenlabs needs an API key"})"},
      {"translation off",
       "[translate]\nprovider = \"none\"\nmodel = \"\"\n",
       {"elevenlabs"},
       R"({"ready":true,"keyNeeded":null,"message":""})"},
      {"translation key missing",
       "",
       {"elevenlabs"},
       R"({"ready":false,"keyNeeded":"xai","message":"xai needs an API key"})"},
      {"a fallback with a key stands in",
       "[translate]\nfallback = \"gemini\"\n",
       {"elevenlabs", "gemini"},
       R"({"ready":true,"keyNeeded":null,"message":""})"},
      {"custom without an address",
       "[transcribe]\nprovider = \"custom\"\nmodel = \"m\"\n[translate]\nprovider = \"none\"\n",
       {},
       R"({"ready":false,"keyNeeded":null,"message":"Enter the server address for the custom provider"})"},
      {"custom without a model is reported first",
       "[transcribe]\nprovider = \"custom\"\n[translate]\nprovider = \"none\"\n",
       {},
       R"x({"ready":false,"keyNeeded":null,"message":"Choose a model for Custom (OpenAI-compatible)"})x"},
      {"a service that cannot transcribe",
       "[transcribe]\nprovider = \"deepseek\"\n",
       {},
       R"({"ready":false,"keyNeeded":null,"message":"DeepSeek can't transcribe"})"},
      {"an unknown provider",
       "[transcribe]\nprovider = \"nope\"\n",
       {},
       R"({"ready":false,"keyNeeded":null,"message":"Unknown provider \"nope\""})"},
      {"None is not none",
       "[translate]\nprovider = \"None\"\n",
       {"elevenlabs"},
       R"({"ready":false,"keyNeeded":null,"message":"Unknown provider \"None\""})"},
  };
  for (const Case& c : cases) {
    // The key store is this file, so deleting it drops the keys stored by the previous case.
    std::filesystem::remove(dirs().config / "credentials.toml");
    write_config(c.toml);
    for (const char* provider : c.keys) store_key(provider, "k");
    const Reply reply = call("readiness");
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.text, c.answer) << c.name;
  }
}

// A config that cannot be parsed is reported through the message, with ready false and no key
// named, and the message starts with the file's full path.
TEST_F(ProviderCommandsTest, readiness_names_a_settings_file_that_is_not_valid) {
  write_config("[transcribe\n");
  const nlohmann::json answer = value_of(call("readiness"));
  EXPECT_EQ(answer["ready"], false);
  EXPECT_EQ(answer["keyNeeded"], nullptr);
  EXPECT_TRUE(answer["message"].get<std::string>().starts_with(
      (dirs().config / "config.toml").string() + " is not valid: "))
      << answer["message"];
}

}  // namespace
}  // namespace tessuro::shell::test
