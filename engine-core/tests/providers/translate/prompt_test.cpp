/*
 * Tests the system prompt builder. The built-in template is pinned byte for byte. Language codes
 * map to names in the {source} slot, and the configured target fills {target}. A prompt file
 * replaces the template and gets the same substitutions. A missing file, a file that isn't UTF-8,
 * or a directory becomes a Settings error.
 */
#include "providers/translate/prompt.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "support/temp_dir.hpp"

namespace tessuro {
namespace {

// Hashes data with SHA-256 through OpenSSL's one-shot EVP_Digest, which sets length to the digest
// size. The result is lowercase hex, two characters per byte, so 64 characters in all.
std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// Returns everything before the first CRLF. With no CRLF, find returns npos and substr keeps the
// whole text.
std::string first_line(const std::string& text) {
  return text.substr(0, text.find("\r\n"));
}

TEST(SystemPrompt, built_in_template_is_exact) {
  // The hash fixes every byte of the template, so any edit to it must update this value. The CRLF
  // count and the ending below pin the line endings on their own.
  EXPECT_EQ(sha256_hex(kBuiltInPrompt),
            "104ae2e8b3a3fae5136d407373a5c8c12a3144dcba6ccb8b791c2f2fedcdba9b");
  std::size_t crlf = 0;
  for (std::size_t p = kBuiltInPrompt.find("\r\n"); p != std::string_view::npos;
       p = kBuiltInPrompt.find("\r\n", p + 2)) {
    ++crlf;
  }
  EXPECT_EQ(crlf, 13u);
  EXPECT_TRUE(kBuiltInPrompt.ends_with("\"\xE2\x80\xA6\"}]}.\r\n"));
}

TEST(SystemPrompt, fills_language_names_and_target) {
  // Codes match regardless of case and of surrounding whitespace, including an ideographic space.
  // Both two- and three-letter forms are known, plus "jp". A code with no known name passes
  // through exactly as given, spaces and all, as " xx ", "ja-JP" and "jaa" show.
  const std::pair<std::string, std::string> cases[] = {
      {"ja", "Translate Japanese subtitle"},
      {"JA", "Translate Japanese subtitle"},
      {" ja ", "Translate Japanese subtitle"},
      {"jp", "Translate Japanese subtitle"},
      {"JPN", "Translate Japanese subtitle"},
      {"deu", "Translate German subtitle"},
      {"kor", "Translate Korean subtitle"},
      {"zh", "Translate Chinese subtitle"},
      {"eng", "Translate English subtitle"},
      {"es", "Translate Spanish subtitle"},
      {"fra", "Translate French subtitle"},
      {"ja-JP", "Translate ja-JP subtitle"},
      {" xx ", "Translate  xx  subtitle"},
      {"", "Translate  subtitle"},
      {"\xE3\x80\x80ja", "Translate Japanese subtitle"},  // ideographic space is trimmed too
      {"jaa", "Translate jaa subtitle"},
  };
  TranslateConfig config;
  for (const auto& [code, start] : cases) {
    const auto prompt = system_prompt(config, code);
    ASSERT_TRUE(prompt.has_value());
    EXPECT_TRUE(prompt->starts_with(start)) << code << " -> " << first_line(*prompt);
  }
  config.target_language = "Brazilian Portuguese";
  const auto prompt = system_prompt(config, "ja").value();
  EXPECT_EQ(first_line(prompt),
            "Translate Japanese subtitle dialogue into natural, concise Brazilian Portuguese for "
            "on-screen reading.");
  // The expected size is written as 1115, minus two 8-byte placeholders, plus the 8-byte
  // "Japanese" and the 20-byte "Brazilian Portuguese". A change to the template or to either name
  // shifts it.
  EXPECT_EQ(prompt.size(), 1115u - 8 - 8 + 8 + 20);
  // "{source}" goes in first, so a "{target}" inside the language is replaced as well.
  EXPECT_TRUE(system_prompt(config, "{target}")
                  .value()
                  .starts_with("Translate Brazilian Portuguese subtitle"));
}

TEST(SystemPrompt, prompt_file_replaces_the_template) {
  test::TempDir dir;
  TranslateConfig config;
  config.target_language = "German";
  config.prompt_file = dir / "plain.txt";
  test::write_file(*config.prompt_file, "No placeholders here.\n");
  // A file without placeholders comes back unchanged, byte for byte, including its LF ending.
  EXPECT_EQ(system_prompt(config, "ja").value(), "No placeholders here.\n");
  config.prompt_file = dir / "many.txt";
  // Every occurrence of each placeholder is replaced, not just the first one.
  test::write_file(*config.prompt_file, "{source}/{target}/{source}");
  EXPECT_EQ(system_prompt(config, "ko").value(), "Korean/German/Korean");
}

TEST(SystemPrompt, unreadable_prompt_file_is_a_settings_error) {
  test::TempDir dir;
  TranslateConfig config;
  config.prompt_file = dir / "missing.txt";
  auto r = system_prompt(config, "ja");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(holds<errors::Settings>(r.error()));
  // The error message carries the path and the operating system's own error text.
  EXPECT_EQ(display(r.error()), "Couldn't read " + (dir / "missing.txt").string() +
                                    ": No such file or directory (os error 2)");
  config.prompt_file = dir / "latin1.txt";
  // The lone 0xE9 byte is not valid UTF-8, so the file reads but is refused with the UTF-8
  // message.
  test::write_file(*config.prompt_file, "caf\xe9 {source}");
  r = system_prompt(config, "ja");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(display(r.error()), "Couldn't read " + config.prompt_file->string() +
                                    ": stream did not contain valid UTF-8");
  // Pointing prompt_file at a directory is also reported as a Settings error.
  config.prompt_file = dir.path();
  EXPECT_TRUE(holds<errors::Settings>(system_prompt(config, "ja").error()));
}

}  // namespace
}  // namespace tessuro
