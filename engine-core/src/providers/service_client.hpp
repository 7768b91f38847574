#pragma once
// ServiceClient: what every transcriber and translator that calls a remote service holds — its
// key, its model, the service's address and the sleeper that serves the waits between retries.
// `Interface` is Transcriber or Translator.
//
// Immutable after construction; safe to use from several threads at once.

#include <string>
#include <utility>

#include <tessuro/transcriber.hpp>
#include <tessuro/translator.hpp>

#include "providers/reply_rules.hpp"

namespace tessuro {

template <class Interface>
class ServiceClient : public Interface {
 public:
  const std::string& api_key() const { return api_key_; }
  const std::string& model() const { return model_; }
  // The service's base address, without a trailing "/": each client adds its own path.
  const std::string& base_url() const { return base_url_; }

 protected:
  ServiceClient(std::string api_key, std::string model, std::string base_url, Sleeper sleeper)
      : api_key_(std::move(api_key)),
        model_(std::move(model)),
        base_url_(std::move(base_url)),
        sleeper_(std::move(sleeper)) {}

  const Sleeper& sleeper() const { return sleeper_; }

 private:
  std::string api_key_;
  std::string model_;
  std::string base_url_;
  Sleeper sleeper_;
};

using ServiceTranscriber = ServiceClient<Transcriber>;
using ServiceTranslator = ServiceClient<Translator>;

}  // namespace tessuro
