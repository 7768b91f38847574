#pragma once
// The clients the factories hand out: each wraps the client built for a provider and masks that
// provider's API key in everything decoded from its replies that leaves the client (cue texts,
// translation answers, error texts). The HTTP client masks the raw reply bytes; a service that
// escapes the key in JSON (`\/`, `\u0074`) gets past that, so the decoded texts are masked here
// as well. Same threads and ownership as the wrapped client.

#include <memory>
#include <string>

#include <tessuro/transcriber.hpp>
#include <tessuro/translator.hpp>

namespace tessuro {

// `client` behind a mask of `key` (a key shorter than kShortestMaskedKey masks nothing).
std::unique_ptr<Transcriber> with_key_masked(std::unique_ptr<Transcriber> client, std::string key);
std::unique_ptr<Translator> with_key_masked(std::unique_ptr<Translator> client, std::string key);

// The client a mask wraps; any other client itself.
const Transcriber& unmasked(const Transcriber& client);
const Translator& unmasked(const Translator& client);

}  // namespace tessuro
