#pragma once
// The two loopback services of a whole pipeline run, each counting what it was paid for, and the
// environment that points the providers at them.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>

#include "fakes/fake_server.hpp"
#include "fakes/pipeline_replies.hpp"
#include "fakes/service_env.hpp"

namespace tessuro::test {

// Speech-to-text answers `cues` cues, the chat service echoes; `on_upload` runs as the
// speech-to-text fake takes an upload. Only for use before any thread is started (ServiceEnv).
struct PaidServices {
  FakeServer stt;
  FakeServer chat;
  std::function<void()> on_upload;
  ServiceEnv env;

  PaidServices(const std::filesystem::path& home, std::uint64_t cues) : env(home, stt, chat) {
    stt.set_handler([this, cues](const ReceivedRequest&) {
      if (on_upload) on_upload();
      return FakeReply::json(elevenlabs_reply(cues));
    });
    chat.set_handler([](const ReceivedRequest& r) { return chat_echo_reply(r); });
  }
  std::size_t paid() const { return stt.request_count() + chat.request_count(); }
};

}  // namespace tessuro::test
