#pragma once
// A translator for tests: answers each batch request in the batch translator's own reply form,
// every text prefixed with "EN ", and counts the requests. It can hold requests after a given
// number until the job is stopped.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include <tessuro/translator.hpp>

namespace tessuro::test {

class EchoTranslator : public Translator {
 public:
  explicit EchoTranslator(std::string label = "xai:grok-test") : label_(std::move(label)) {}

  std::string describe() const override { return label_; }

  Result<std::string> translate(std::string_view, std::string_view user,
                                std::stop_token stop) const override {
    const int n = ++calls;
    if (hold_after >= 0 && n > hold_after) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      cv.wait(lock, stop, [] { return false; });
      return tl::unexpected(EngineError(errors::Cancelled{}));
    }
    const nlohmann::json request = nlohmann::json::parse(user, nullptr, false);
    nlohmann::json answer = {{"translations", nlohmann::json::array()}};
    for (const auto& cue : request.at("cues")) {
      answer["translations"].push_back(
          {{"index", cue.at("index")}, {"text", "EN " + cue.at("text").get<std::string>()}});
    }
    return answer.dump();
  }

  mutable std::atomic<int> calls{0};
  int hold_after = -1;  // requests after this many wait for the stop

 private:
  std::string label_;
};

}  // namespace tessuro::test
