#include "script_responder.hpp"

#include <atomic>

#include "bridge_messages.hpp"

namespace tessuro::shell {

namespace {

struct PendingAnswer {
  WebKitScriptMessageReply* reply;
  std::string envelope;
};

// Answers are made in a context of the shell's own, made on the main thread and kept for the
// program's life. The message's value belongs to WebKit's shared context, which WebKit lets go
// of after a few idle seconds and replaces at the next message: an answer given long after its
// call (behind a keychain prompt) must neither depend on a context WebKit has replaced nor be
// the last holder whose release ends that context's virtual machine.
JSCContext* answer_context() {
  static JSCContext* const kContext = jsc_context_new();
  return kContext;
}

gboolean answer_on_main(gpointer data) {
  auto* answer = static_cast<PendingAnswer*>(data);
  // The page parses this text itself (bridge.js): WebKit's own value conversion would not
  // keep member order, and its error replies reach the page as Error objects.
  JSCValue* value = jsc_value_new_string(answer_context(), answer->envelope.c_str());
  webkit_script_message_reply_return_value(answer->reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(answer->reply);
  delete answer;
  return G_SOURCE_REMOVE;
}

class ScriptResponder final : public Responder {
 public:
  explicit ScriptResponder(WebKitScriptMessageReply* reply)
      : reply_(webkit_script_message_reply_ref(reply)) {}

  ~ScriptResponder() override {
    if (!answered_.load()) answer(error_reply("The command ended without an answer"));
  }

  void succeed(std::string json) override { answer(success_reply(json)); }
  void fail(std::string text) override { answer(error_reply(text)); }

 private:
  void answer(std::string envelope) {
    if (answered_.exchange(true)) return;  // once only: a second answer is dropped
    auto* pending = new PendingAnswer{reply_, std::move(envelope)};
    // On the main thread this runs at once, so events sent before the answer arrive first.
    g_main_context_invoke(nullptr, answer_on_main, pending);
  }

  WebKitScriptMessageReply* reply_;
  std::atomic<bool> answered_{false};
};

}  // namespace

std::unique_ptr<Responder> make_script_responder(WebKitScriptMessageReply* reply) {
  return std::make_unique<ScriptResponder>(reply);
}

}  // namespace tessuro::shell
