// fake_services: the speech-to-text and chat services of the pipeline benchmark, in a process
// of their own so that their memory and threads stay out of the engine's figures.
//
//   fake_services --stt-ms 12000 --chat-ms 2000 --cues 300 [--log FILE]
//
// Prints "<stt port> <chat port>\n" on standard output once both listen on 127.0.0.1, then
// serves until it is killed or the benchmark ends. The speech-to-text fake answers every
// upload after --stt-ms with --cues cues, one every two seconds, in the ElevenLabs reply shape;
// the chat fake answers every batch after --chat-ms with each text prefixed by "EN ".
// With --log, each request adds "<stt|chat> <wall-clock ns>" to FILE once its body is in:
// the benchmark reads from it when each upload ended and when each batch came.

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "fakes/fake_server.hpp"
#include "fakes/pipeline_replies.hpp"

namespace {

using tessuro::test::FakeReply;
using tessuro::test::FakeServer;
using tessuro::test::ReceivedRequest;

std::string arg_text(int argc, char** argv, const char* name) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  }
  return {};
}

// Notes when a request was in, before its delay.
class ArrivalLog {
 public:
  explicit ArrivalLog(const std::string& path)
      : file_(path.empty() ? nullptr : std::fopen(path.c_str(), "a")) {}
  ~ArrivalLog() {
    if (file_ != nullptr) (void)std::fclose(file_);  // the lines are flushed as written
  }
  ArrivalLog(const ArrivalLog&) = delete;
  ArrivalLog& operator=(const ArrivalLog&) = delete;

  void note(const char* service) {
    if (file_ == nullptr) return;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    std::lock_guard hold(mutex_);
    // A lost line shows as a missing arrival in the figures; the reply goes out regardless.
    (void)std::fprintf(file_, "%s %lld\n", service, static_cast<long long>(ns));
    (void)std::fflush(file_);
  }

 private:
  std::mutex mutex_;
  std::FILE* file_;
};

long arg_value(int argc, char** argv, const char* name, long fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return std::strtol(argv[i + 1], nullptr, 10);
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  // Never outlive the benchmark, even when it dies without killing us.
  const pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) return 1;
  const std::chrono::milliseconds stt_delay(arg_value(argc, argv, "--stt-ms", 0));
  const std::chrono::milliseconds chat_delay(arg_value(argc, argv, "--chat-ms", 0));
  const auto cue_count = static_cast<std::uint64_t>(arg_value(argc, argv, "--cues", 300));

  ArrivalLog log(arg_text(argc, argv, "--log"));
  FakeServer stt;
  FakeServer chat;
  const std::string stt_body = tessuro::test::elevenlabs_reply(cue_count);
  stt.set_handler([&](const ReceivedRequest&) {
    log.note("stt");
    FakeReply reply = FakeReply::json(stt_body);
    reply.after(stt_delay);
    return reply;
  });
  chat.set_handler([&](const ReceivedRequest& r) {
    log.note("chat");
    FakeReply reply = tessuro::test::chat_echo_reply(r);
    reply.after(chat_delay);
    return reply;
  });
  // The bench reads the ports from this line: without it there is nothing to serve.
  if (std::printf("%u %u\n", stt.port(), chat.port()) < 0 || std::fflush(stdout) != 0) return 1;
  for (;;) ::pause();
}
