#include <tessuro/filters.hpp>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <tessuro/fatal.hpp>
#include <tessuro/path_compare.hpp>
#include <tessuro/utf8.hpp>

#include "base/ascii.hpp"
#include "base/path_compare.hpp"
#include "base/utf8.hpp"
#include "watch/filters.hpp"

namespace tessuro {

namespace {

constexpr std::array<std::string_view, 12> kVideoExtensions = {
    "mp4", "mkv", "mov", "avi", "m4v", "wmv", "flv", "mpg", "ts", "webm", "mpeg", "m2ts"};

// Tried in this order; the first that matches decides. Group 1 is the code.
constexpr std::array<std::string_view, 4> kCodePatterns = {
    R"((?i)\b(FC2-PPV-\d{5,8})(?:[-_. ]|$))",
    R"(\b(\d{6}[-_]\d{2,4})(?:[-_. ]|$))",
    R"(\b(\d{1,4}[A-Za-z]{3,6}-?\d{3,6}[A-Za-z]?(?:-[A-Za-z0-9]{1,4})?)(?:[-_. ]|$))",
    R"(\b([A-Za-z]{2,6}-?\d{2,6}[A-Za-z]?(?:-[A-Za-z0-9]{1,4})?)(?:[-_. ]|$))",
};

// PCRE2's own \b (even with UCP) takes \p{N} as word characters and misses combining marks and
// connector punctuation other than "_". A code must not start inside a word such as "e\u0301ABC",
// so the boundary is spelled out over letters, marks, decimal digits and connectors.
constexpr std::string_view kWordChar = R"([\p{L}\p{M}\p{Nd}\p{Pc}])";

std::string with_unicode_boundaries(std::string_view pattern) {
  const std::string w(kWordChar);
  const std::string boundary = "(?:(?<=" + w + ")(?!" + w + ")|(?<!" + w + ")(?=" + w + "))";
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\' && i + 1 < pattern.size()) {
      if (pattern[i + 1] == 'b') {
        out += boundary;
      } else {
        out += pattern.substr(i, 2);
      }
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};

using CodePtr = std::unique_ptr<pcre2_code, CodeDeleter>;

struct CodePatterns {
  std::array<CodePtr, kCodePatterns.size()> compiled;
};

// Built on first use and never destroyed, so a scan still running on a detached thread at
// process exit never meets a freed pattern.
const CodePatterns& code_patterns() {
  static const CodePatterns* const kPatterns = [] {
    auto* built = new CodePatterns;
    for (std::size_t i = 0; i < kCodePatterns.size(); ++i) {
      const std::string text = with_unicode_boundaries(kCodePatterns[i]);
      int error = 0;
      PCRE2_SIZE offset = 0;
      // DOLLAR_ENDONLY: "$" must not match before a final newline of the name.
      pcre2_code* code =
          pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                        PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &error, &offset, nullptr);
      if (code == nullptr) fatal("valid pattern");
      // Compiled to machine code where the platform allows; matching falls back to the
      // interpreter otherwise, with the same results.
      (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
      built->compiled[i].reset(code);
    }
    return built;
  }();
  return *kPatterns;
}

struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// The extension of a name: text after its last dot, unless that dot is the first character.
std::optional<std::string_view> extension_of(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

}  // namespace

std::optional<std::string_view> final_name(const std::filesystem::path& path) {
  const std::string& text = path.native();
  const std::vector<std::string_view> parts = path_components(text);
  if (parts.empty()) return std::nullopt;
  const std::string_view last = parts.back();
  if (last == "/" || last == "." || last == "..") return std::nullopt;
  return last;
}

bool is_video_file(const std::filesystem::path& path) {
  const auto name = final_name(path);
  if (!name) return false;
  const auto ext = extension_of(*name);
  if (!ext || ext->empty() || !is_valid_utf8(*ext)) return false;
  const std::string lower = ascii_lowercase(*ext);
  for (std::string_view known : kVideoExtensions) {
    if (lower == known) return true;
  }
  return false;
}

std::optional<std::string> matches_video_code(std::string_view file_name) {
  std::string owned;
  if (!is_valid_utf8(file_name)) {
    owned = utf8_lossy(file_name);
    file_name = owned;
  }
  const std::size_t dot = file_name.rfind('.');
  const std::string_view stem =
      dot == std::string_view::npos ? file_name : file_name.substr(0, dot);

  for (const CodePtr& code : code_patterns().compiled) {
    std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
        pcre2_match_data_create_from_pattern(code.get(), nullptr));
    if (!data) fatal("out of memory");
    const int rc = pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(stem.data()), stem.size(),
                               0, PCRE2_NO_UTF_CHECK, data.get(), nullptr);
    if (rc < 2) continue;  // no match (or a match limit hit): the next pattern tries
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    if (ovector[2] == PCRE2_UNSET) continue;
    return std::string(stem.substr(ovector[2], ovector[3] - ovector[2]));
  }
  return std::nullopt;
}

}  // namespace tessuro
