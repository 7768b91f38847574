#pragma once
// The replies of the speech-to-text and chat fakes that a whole pipeline runs against: the
// end-to-end tests and the benchmarks' fake_services.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fakes/fake_server.hpp"
#include "formats/srt.hpp"

namespace tessuro::test {

// An ElevenLabs reply whose SRT export holds `cue_count` cues "line <k>", one every two
// seconds, each 1.5 s long.
inline std::string elevenlabs_reply(std::uint64_t cue_count) {
  std::vector<Cue> cues;
  cues.reserve(cue_count);
  for (std::uint64_t k = 0; k < cue_count; ++k) {
    cues.push_back({k * 2000, k * 2000 + 1500, "line " + std::to_string(k)});
  }
  const nlohmann::json answer = {{"text", "spoken words"},
                                 {"additional_formats",
                                  {{{"requested_format", "srt"},
                                    {"file_extension", "srt"},
                                    {"content", format_srt(cues)},
                                    {"is_base64_encoded", false}}}}};
  return answer.dump();
}

// Answers a chat request for one batch with every text prefixed by "EN "; a body or user
// message that is not JSON gets a 400.
inline FakeReply chat_echo_reply(const ReceivedRequest& request) {
  const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
  if (body.is_discarded()) return FakeReply::json(R"({"error":{"message":"bad body"}})", 400);
  const nlohmann::json user = nlohmann::json::parse(
      body.at("messages").at(1).at("content").get<std::string>(), nullptr, false);
  if (user.is_discarded()) return FakeReply::json(R"({"error":{"message":"bad user"}})", 400);
  nlohmann::json translations = nlohmann::json::array();
  for (const auto& cue : user.at("cues")) {
    translations.push_back(
        {{"index", cue.at("index")}, {"text", "EN " + cue.at("text").get<std::string>()}});
  }
  const nlohmann::json content = {{"translations", translations}};
  const nlohmann::json reply = {
      {"choices", {{{"message", {{"role", "assistant"}, {"content", content.dump()}}}}}}};
  return FakeReply::json(reply.dump());
}

}  // namespace tessuro::test
