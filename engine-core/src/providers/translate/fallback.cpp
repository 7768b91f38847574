/*
 * Wraps two translators so that each request goes first to the primary, and goes to the fallback
 * only when hands_over accepts the primary's error. A success, or any other error from the
 * primary, is returned as it is. describe and mask_keys combine both translators, since either may
 * have produced an answer.
 */
#include "providers/translate/fallback.hpp"

#include <fmt/format.h>

#include "base/errors.hpp"

namespace tessuro {

FallbackTranslator::FallbackTranslator(std::unique_ptr<Translator> primary,
                                       std::unique_ptr<Translator> fallback)
    : primary_(std::move(primary)), fallback_(std::move(fallback)) {}

std::string FallbackTranslator::describe() const {
  return fmt::format("{} then {}", primary_->describe(), fallback_->describe());
}

// Example: Http 500 returns false and stays with the primary, while Http 429 or NeedsKey hands
// over. is_auth_error is consulted only for Http errors.
bool FallbackTranslator::hands_over(const EngineError& error) {
  if (holds<errors::NeedsKey>(error)) return true;
  const auto* http = std::get_if<errors::Http>(&error);
  if (http == nullptr) return false;
  const std::uint16_t s = http->status;
  return s == 401 || s == 402 || s == 403 || s == 429 || is_auth_error(error);
}

Result<std::string> FallbackTranslator::translate(std::string_view system, std::string_view user,
                                                  std::stop_token stop) const {
  auto answer = primary_->translate(system, user, stop);
  if (answer || !hands_over(answer.error())) return answer;
  // A cancelled job must not start the fallback.
  if (stop.stop_requested()) return fail(errors::Cancelled{});
  return fallback_->translate(system, user, stop);
}

std::string FallbackTranslator::mask_keys(std::string text) const {
  // Both maskings are applied in turn, so the text leaves with neither key in it.
  return fallback_->mask_keys(primary_->mask_keys(std::move(text)));
}

}  // namespace tessuro
