/*
 * Holds the fixed provider table and a lookup over it by identifier.
 */
#include "providers/catalog.hpp"

#include <tessuro/catalog.hpp>

namespace tessuro {

using namespace std::string_view_literals;

namespace {

// Rows keep this order, which is the order in which kProviders and find_provider see them. Some
// fields hold std::nullopt and others an empty string, and the two are distinct values.
constexpr ProviderInfo kRows[] = {
    {"elevenlabs"sv, "ElevenLabs"sv, "https://elevenlabs.io/app/settings/api-keys"sv,
     "https://elevenlabs.io/app/sign-up"sv, "https://api.elevenlabs.io/v1"sv, "scribe_v2"sv,
     std::nullopt, true},
    {"xai"sv, "xAI"sv, "https://console.x.ai"sv, ""sv, "https://api.x.ai/v1"sv,
     "grok-voice-transcribe-2.0"sv, "grok-4.5"sv, true},
    {"gemini"sv, "Google Gemini"sv, "https://aistudio.google.com/apikey"sv, ""sv,
     "https://generativelanguage.googleapis.com/v1beta"sv, "gemini-flash-latest"sv,
     "gemini-flash-latest"sv, true},
    {"openai"sv, "OpenAI"sv, "https://platform.openai.com/api-keys"sv, ""sv,
     "https://api.openai.com/v1"sv, "whisper-1"sv, "gpt-5-mini"sv, true},
    {"deepseek"sv, "DeepSeek"sv, "https://platform.deepseek.com/api_keys"sv, ""sv,
     "https://api.deepseek.com"sv, std::nullopt, "deepseek-flash"sv, true},
    {"openrouter"sv, "OpenRouter"sv, "https://openrouter.ai/keys"sv, ""sv,
     "https://openrouter.ai/api/v1"sv, std::nullopt, ""sv, true},
    {"ollama"sv, "Ollama (on this computer)"sv, "https://ollama.com/download"sv, ""sv,
     "http://127.0.0.1:11434/v1"sv, std::nullopt, ""sv, false},
    {"custom"sv, "Custom (OpenAI-compatible)"sv, ""sv, ""sv, ""sv, ""sv, ""sv, false},
};

}  // namespace

// The span views a table with static storage, so pointers taken from it stay valid for the whole
// run.
const std::span<const ProviderInfo> kProviders{kRows};

// Scans the table in order and returns the first row whose id matches byte for byte. No row has an
// empty id, so an empty id, like any unknown one, gives nullptr.
const ProviderInfo* find_provider(std::string_view id) {
  for (const ProviderInfo& row : kProviders) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

}  // namespace tessuro
