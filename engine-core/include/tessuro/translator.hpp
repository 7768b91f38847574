#pragma once
// layer: providers
// Translator: the translation client of one job.

#include <stop_token>
#include <string>
#include <string_view>

#include <tessuro/result.hpp>

namespace tessuro {

class Translator {
 public:
  virtual ~Translator() = default;

  // "<provider id>:<model>"; a primary with a fallback: both joined by " then ".
  virtual std::string describe() const = 0;
  // Sends one request and returns the model's answer. Blocks; may be called from several
  // threads at once. A stop request ends it with Cancelled.
  virtual Result<std::string> translate(std::string_view system, std::string_view user,
                                        std::stop_token stop) const = 0;
  // `text`, decoded from one of this translator's answers, with the API keys it sends masked:
  // an answer may carry an echoed key in an escaped form that only decoding reveals.
  virtual std::string mask_keys(std::string text) const { return text; }
};

}  // namespace tessuro
