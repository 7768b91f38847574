// The key store in file mode and the key variables. Nothing here reaches the Secret Service.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <tessuro/secrets.hpp>

#include "settings/credentials_file.hpp"
#include "support/temp_dir.hpp"

namespace tessuro {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;

// The credentials file sits in a config folder below the temporary folder, which the saves in
// these tests create along with the file.
SecretStore file_store(const TempDir& t) {
  return SecretStore{t / "config/credentials.toml", true};
}

// Keeps only the permission bits, so 0600 can be compared without the file type. A failed stat is
// recorded as a test failure and then gives 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

// Names of moved-aside broken files start with "credentials.toml.invalid-"; rfind from position 0
// matches that prefix only.
std::vector<std::string> aside_files(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename();
    if (name.rfind("credentials.toml.invalid-", 0) == 0) out.push_back(name);
  }
  return out;
}

// Case and surrounding spaces matter: only "file" exactly selects file mode, while empty and unset
// both select the Secret Service. The path is the same in every case.
TEST(SecretStoreChoice, only_the_exact_word_file_selects_the_file) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"file", true},   {"File", false}, {"FILE", false}, {"file ", false},
      {" file", false}, {"", false},     {nullptr, false}};
  for (const auto& [value, use_file] : cases) {
    ScopedEnv env("TESSURO_SECRET_STORE", value);
    const SecretStore store = secret_store("/cfg");
    EXPECT_EQ(store.use_file, use_file) << (value ? value : "(unset)");
    EXPECT_EQ(store.path, "/cfg/credentials.toml");
  }
}

// The rule is the identifier upper-cased plus _API_KEY, with punctuation such as '-' kept. Only
// lowercase "custom" gets the TESSURO_ name; "Custom" follows the general rule.
TEST(KeyVariables, upper_cased_identifier_or_the_custom_name) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"elevenlabs", "ELEVENLABS_API_KEY"}, {"xai", "XAI_API_KEY"},
      {"gemini", "GEMINI_API_KEY"},         {"openai", "OPENAI_API_KEY"},
      {"deepseek", "DEEPSEEK_API_KEY"},     {"openrouter", "OPENROUTER_API_KEY"},
      {"ollama", "OLLAMA_API_KEY"},         {"custom", "TESSURO_CUSTOM_API_KEY"},
      {"my-llm", "MY-LLM_API_KEY"},         {"Custom", "CUSTOM_API_KEY"},
  };
  for (const auto& [id, name] : cases) EXPECT_EQ(key_env_var(id), name) << id;
}

TEST(KeyPrecedence, a_set_variable_decides_blank_means_none_unset_uses_the_store) {
  TempDir t;
  const SecretStore store = file_store(t);
  ASSERT_TRUE(save_api_key(store, "openai", "stored-key"));
  ASSERT_TRUE(save_api_key(store, "custom", "stored-custom"));
  struct Case {
    const char* value;
    std::optional<std::string> key;
  };
  // An unset variable falls back to the stored key, and a set one is trimmed. A value that is
  // blank after trimming means no key even though one is stored. Bytes that are not valid UTF-8
  // count as unset.
  const std::vector<Case> cases = {
      {nullptr, "stored-key"},
      {"  env-key \t", "env-key"},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {"\xE3\x80\x80", std::nullopt},  // ideographic space is white space
                                       // too
      {"\xFF", "stored-key"},          // not valid text: as if unset
  };
  for (const auto& c : cases) {
    ScopedEnv env("OPENAI_API_KEY", c.value);
    EXPECT_EQ(get_api_key(store, "openai"), c.key) << (c.value ? c.value : "(unset)");
  }
  ScopedEnv custom("TESSURO_CUSTOM_API_KEY", "from-env");
  EXPECT_EQ(get_api_key(store, "custom"), "from-env");
  // A set variable decides without asking the Secret Service either.
  ScopedEnv xai("XAI_API_KEY", " x ");
  // The store is not in file mode and its path was never written, so "x" can only come from the
  // variable.
  EXPECT_EQ(get_api_key(SecretStore{t / "unused", false}, "xai"), "x");
}

TEST(CredentialsFile, keys_are_trimmed_sorted_and_written_in_the_fixed_form) {
  TempDir t;
  const SecretStore store = file_store(t);
  ScopedEnv a("XAI_API_KEY", nullptr), b("OPENAI_API_KEY", nullptr),
      c("ELEVENLABS_API_KEY", nullptr), d("MY.LLM_API_KEY", nullptr);
  ASSERT_TRUE(save_api_key(store, "xai", "  xai-key\n"));
  ASSERT_TRUE(save_api_key(store, "openai", "first"));
  ASSERT_TRUE(save_api_key(store, "elevenlabs", "el"));
  ASSERT_TRUE(save_api_key(store, "openai", "sk-\"quoted\"\\back\tslash\x7F é"));
  ASSERT_TRUE(save_api_key(store, "my.llm", "dotted"));
  EXPECT_EQ(read_file(store.path),
            "elevenlabs = \"el\"\n"
            "\"my.llm\" = \"dotted\"\n"
            "openai = \"sk-\\\"quoted\\\"\\\\back\\tslash\\u007F é\"\n"
            "xai = \"xai-key\"\n");
  EXPECT_EQ(get_api_key(store, "xai"), "xai-key");
  EXPECT_EQ(get_api_key(store, "openai"), "sk-\"quoted\"\\back\tslash\x7F é");
  EXPECT_EQ(get_api_key(store, "my.llm"), "dotted");
  // Five saves give four entries because the repeated identifier replaced its entry.
  EXPECT_EQ(read_credentials_file(store.path).size(), 4u);
}

TEST(CredentialsFile, file_and_its_temporary_are_only_for_the_user) {
  TempDir t;
  const SecretStore store = file_store(t);
  // With umask 0 a plain create could give 0666, so getting 0600 shows the save sets the mode
  // itself.
  const mode_t old_umask = ::umask(0);  // even with a permissive umask
  ASSERT_TRUE(save_api_key(store, "xai", "k"));
  ::umask(old_umask);
  EXPECT_EQ(mode_of(store.path), 0600u);
  // A file the user made readable to others is replaced by a private one.
  ::chmod(store.path.c_str(), 0644);
  ASSERT_TRUE(save_api_key(store, "openai", "k2"));
  EXPECT_EQ(mode_of(store.path), 0600u);
}

TEST(CredentialsFile, delete_rewrites_and_creates_an_empty_file_when_missing) {
  TempDir t;
  const SecretStore store = file_store(t);
  ScopedEnv a("XAI_API_KEY", nullptr);
  // Deleting from a file that does not exist still writes one, empty.
  ASSERT_TRUE(delete_api_key(store, "xai"));
  EXPECT_EQ(read_file(store.path), "");
  ASSERT_TRUE(save_api_key(store, "xai", "k"));
  ASSERT_TRUE(save_api_key(store, "openai", "o"));
  ASSERT_TRUE(delete_api_key(store, "xai"));
  EXPECT_EQ(read_file(store.path), "openai = \"o\"\n");
  EXPECT_EQ(get_api_key(store, "xai"), std::nullopt);
}

TEST(CredentialsFile, reading_rules) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t entries;
  };
  // A file is read whole or not at all. A non-string value, a section, a dotted key, a syntax
  // error, a duplicate key or bytes that are not UTF-8 make it read as empty, so even a valid a =
  // "1" beside them is lost. Basic, literal and multi-line strings are all accepted.
  const std::vector<Case> cases = {
      {"empty", "", 0},
      {"two strings", "a = \"1\"\nb = '2'\n", 2},
      {"multi-line string", "a = \"\"\"x\ny\"\"\"\n", 1},
      {"number value", "a = \"1\"\nb = 2\n", 0},
      {"boolean value", "a = true\n", 0},
      {"array value", "a = [\"x\"]\n", 0},
      {"a section", "a = \"1\"\n[t]\nb = \"2\"\n", 0},
      {"dotted key makes a table", "a.b = \"1\"\n", 0},
      {"syntax error", "a = \n", 0},
      {"duplicate key", "a = \"1\"\na = \"2\"\n", 0},
      {"not UTF-8", "a = \"\xFF\"\n", 0},
  };
  for (const auto& c : cases) {
    TempDir t;
    write_file(t / "credentials.toml", c.text);
    EXPECT_EQ(read_credentials_file(t / "credentials.toml").size(), c.entries) << c.name;
  }
  TempDir t;
  EXPECT_TRUE(read_credentials_file(t / "missing.toml").empty());
}

TEST(CredentialsFile, a_broken_file_reads_as_empty_and_is_moved_aside_before_writing) {
  TempDir t;
  const SecretStore store = file_store(t);
  ScopedEnv a("XAI_API_KEY", nullptr), b("OPENAI_API_KEY", nullptr);
  const std::string broken = "openai = \"keep-me\"\nxai = 42\n";
  write_file(store.path, broken);
  fs::permissions(store.path, fs::perms(0644));  // as a hand-made file may have
  // The valid openai entry is not returned because xai = 42 makes the whole file count as broken.
  EXPECT_EQ(get_api_key(store, "openai"), std::nullopt);
  EXPECT_TRUE(aside_files(store.path.parent_path()).empty());  // reading changes nothing

  // Before the save writes, the broken file is renamed aside with mode 0600 even though it was
  // 0644. The new file then holds only the new key, and openai is not carried over.
  ASSERT_TRUE(save_api_key(store, "xai", "new"));
  auto aside = aside_files(store.path.parent_path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(store.path.parent_path() / aside[0]), broken);
  EXPECT_EQ(mode_of(store.path.parent_path() / aside[0]), 0600u) << "old keys readable by others";
  EXPECT_EQ(read_file(store.path), "xai = \"new\"\n");

  write_file(store.path, "[[");
  ASSERT_TRUE(delete_api_key(store, "xai"));
  // A second broken file gets its own aside name, so the first one is kept and there are now two.
  EXPECT_EQ(aside_files(store.path.parent_path()).size(), 2u);
  EXPECT_EQ(read_file(store.path), "");
}

TEST(CredentialsFile, a_write_failure_is_an_io_error) {
  TempDir t;
  // A regular file where the config folder should be makes creating the folder fail, and the
  // result is the Io error.
  write_file(t / "config", "a file where the folder should be");
  const SecretStore store{t / "config/credentials.toml", true};
  const Status saved = save_api_key(store, "xai", "k");
  ASSERT_FALSE(saved);
  EXPECT_TRUE(holds<errors::Io>(saved.error()));
}

}  // namespace
}  // namespace tessuro
