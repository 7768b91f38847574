#pragma once
// The environment an engine of this process runs whole pipelines in against loopback fakes.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_server.hpp"
#include "support/temp_dir.hpp"

namespace tessuro::test {

// The data root `home`, keys from the file store, and ElevenLabs and xAI at the two fakes;
// all restored when it goes. Like ScopedEnv, only for use before any thread is started.
class ServiceEnv {
 public:
  ServiceEnv(const std::filesystem::path& home, const FakeServer& stt, const FakeServer& chat) {
    const std::string stt_url = stt.url() + "/v1";
    const std::string chat_url = chat.url() + "/v1";
    set("TESSURO_HOME", home.c_str());
    set("TESSURO_SECRET_STORE", "file");
    set("ELEVENLABS_API_KEY", "test-stt-key");
    set("XAI_API_KEY", "test-chat-key");
    set("TESSURO_ELEVENLABS_BASE_URL", stt_url.c_str());
    set("TESSURO_XAI_BASE_URL", chat_url.c_str());
  }

  void set(const char* name, const char* value) {
    env_.push_back(std::make_unique<ScopedEnv>(name, value));
  }

 private:
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

}  // namespace tessuro::test
