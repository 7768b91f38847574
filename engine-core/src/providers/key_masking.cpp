/*
 * Wraps a transcriber or translator in a decorator that forwards each call to the wrapped client
 * and passes the result's texts, and any error, through mask_key with the key given at wrapping.
 * Both decorators share masked_error for the failure path; on success each masks its own payload.
 * unmasked peels off one such wrapper by dynamic type and returns any other client as it is.
 */
#include "providers/key_masking.hpp"

#include <utility>

#include "providers/http.hpp"

namespace tessuro {

namespace {

// Only a failed result is rebuilt; a success passes through untouched, so callers mask the value
// themselves.
template <class T>
Result<T> masked_error(Result<T> result, std::string_view key) {
  if (!result) return fail(mask_key(std::move(result).error(), key));
  return result;
}

class MaskedTranscriber final : public Transcriber {
 public:
  MaskedTranscriber(std::unique_ptr<Transcriber> inner, std::string key)
      : inner_(std::move(inner)), key_(std::move(key)) {}

  std::string describe() const override { return inner_->describe(); }
  std::optional<std::uint32_t> chunk_seconds() const override { return inner_->chunk_seconds(); }
  bool accepts_original_audio() const override { return inner_->accepts_original_audio(); }

  Result<std::vector<Cue>> transcribe(const std::filesystem::path& audio, std::string_view language,
                                      std::stop_token stop) const override {
    // The error is masked by masked_error; the loop below masks each cue's text in place and
    // leaves the cues' other fields as they are.
    auto cues = masked_error(inner_->transcribe(audio, language, std::move(stop)), key_);
    if (cues) {
      for (Cue& cue : *cues) cue.text = mask_key(std::move(cue.text), key_);
    }
    return cues;
  }

  const Transcriber& inner() const { return *inner_; }

 private:
  std::unique_ptr<Transcriber> inner_;
  std::string key_;
};

class MaskedTranslator final : public Translator {
 public:
  MaskedTranslator(std::unique_ptr<Translator> inner, std::string key)
      : inner_(std::move(inner)), key_(std::move(key)) {}

  std::string describe() const override { return inner_->describe(); }

  Result<std::string> translate(std::string_view system, std::string_view user,
                                std::stop_token stop) const override {
    auto answer = masked_error(inner_->translate(system, user, std::move(stop)), key_);
    if (answer) *answer = mask_key(std::move(*answer), key_);
    return answer;
  }

  // The answer is JSON of its own: the texts its caller decodes from it pass through here.
  std::string mask_keys(std::string text) const override {
    // This wrapper's key is masked first, then the text goes to the wrapped client's own
    // mask_keys, so nested masks each apply their key.
    return inner_->mask_keys(mask_key(std::move(text), key_));
  }

  const Translator& inner() const { return *inner_; }

 private:
  std::unique_ptr<Translator> inner_;
  std::string key_;
};

}  // namespace

std::unique_ptr<Transcriber> with_key_masked(std::unique_ptr<Transcriber> client, std::string key) {
  return std::make_unique<MaskedTranscriber>(std::move(client), std::move(key));
}

std::unique_ptr<Translator> with_key_masked(std::unique_ptr<Translator> client, std::string key) {
  return std::make_unique<MaskedTranslator>(std::move(client), std::move(key));
}

const Transcriber& unmasked(const Transcriber& client) {
  // Looks through one layer only: a mask wrapped in a mask yields the inner mask.
  const auto* mask = dynamic_cast<const MaskedTranscriber*>(&client);
  return mask != nullptr ? mask->inner() : client;
}

const Translator& unmasked(const Translator& client) {
  const auto* mask = dynamic_cast<const MaskedTranslator*>(&client);
  return mask != nullptr ? mask->inner() : client;
}

}  // namespace tessuro
