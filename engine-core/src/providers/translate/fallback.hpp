#pragma once
// FallbackTranslator: asks the primary translator first on every request and lets the fallback
// answer that one request when the primary fails for a missing or refused key, a demand for
// payment or rate limiting. Keeps no state between requests; safe to share between threads.

#include <memory>

#include <tessuro/translator.hpp>

namespace tessuro {

class FallbackTranslator final : public Translator {
 public:
  FallbackTranslator(std::unique_ptr<Translator> primary, std::unique_ptr<Translator> fallback);

  std::string describe() const override;  // "<primary> then <fallback>"
  Result<std::string> translate(std::string_view system, std::string_view user,
                                std::stop_token stop) const override;
  // Either may have answered: both keys are masked.
  std::string mask_keys(std::string text) const override;

  // NeedsKey, or Http with status 401, 402, 403 or 429 or a message about the API key.
  static bool hands_over(const EngineError& error);

  const Translator& primary() const { return *primary_; }
  const Translator& fallback() const { return *fallback_; }

 private:
  std::unique_ptr<Translator> primary_;
  std::unique_ptr<Translator> fallback_;
};

}  // namespace tessuro
