#pragma once
// ChatTranslator: translation through an OpenAI-compatible chat-completions endpoint (xAI,
// OpenAI, DeepSeek, OpenRouter, Ollama, a custom server). Immutable after construction; one
// instance serves every batch of a job at once.

#include <chrono>
#include <optional>
#include <string>

#include <tessuro/translator.hpp>

#include "providers/reply_rules.hpp"
#include "providers/service_client.hpp"

namespace tessuro {

// The whole chat exchange, connecting to reading the reply, is limited to this.
inline constexpr std::chrono::seconds kChatTimeLimit{600};

class ChatTranslator final : public ServiceTranslator {
 public:
  // `base_url` has no trailing "/"; an empty `api_key` sends no Authorization header. The
  // sleeper serves the waits between retries.
  ChatTranslator(std::string api_key, std::string model, std::string base_url,
                 std::optional<std::string> reasoning_effort, std::string provider_name,
                 std::string provider_id, Sleeper sleeper = sleep_for);

  std::string describe() const override;  // "<provider id>:<model>"
  Result<std::string> translate(std::string_view system, std::string_view user,
                                std::stop_token stop) const override;

  // The compact JSON body, keys in byte order.
  std::string request_body(std::string_view system, std::string_view user) const;

  const std::optional<std::string>& reasoning_effort() const { return reasoning_effort_; }
  const std::string& provider_name() const { return provider_name_; }
  const std::string& provider_id() const { return provider_id_; }

 private:
  std::optional<std::string> reasoning_effort_;
  std::string provider_name_;
  std::string provider_id_;
};

}  // namespace tessuro
