#include "command_handler.hpp"

#include <thread>

#include "bridge_messages.hpp"

namespace tessuro::shell {

namespace {

#ifdef TESSURO_AUTOMATION
// The automation build's one command: lets the real-window tests reach each platform service
// through the real bridge.
void automation_probe(EngineHost& engine, MainWindow& window, const nlohmann::json& args,
                      std::unique_ptr<Responder> responder) {
  const std::string action = args.value("action", "");
  if (action == "echo") {
    // Members in an order no sorting would give, to show the answer keeps it.
    nlohmann::ordered_json answer = {{"zeta", 1}, {"alpha", 2}, {"mid", 3}};
    answer["echo"] =
        nlohmann::ordered_json::parse(to_json_text(args.value("value", nlohmann::json())));
    responder->succeed(to_json_text(answer));
  } else if (action == "fail") {
    responder->fail(args.value("text", "probe failure"));
  } else if (action == "answer_from_thread") {
    std::thread([r = std::move(responder)]() mutable { r->succeed("\"from a thread\""); }).detach();
  } else if (action == "emit_from_thread") {
    engine.send_test_event_from_thread(args.value("id", std::uint64_t{7}));
    responder->succeed("null");
  } else if (action == "enqueue") {
    responder->succeed(std::to_string(engine.enqueue(args.value("path", ""))));
  } else if (action == "notify") {
    window.notify(args.value("title", ""), args.value("body", ""));
    responder->succeed("null");
  } else if (action == "focused") {
    auto focused = window.focused();
    responder->succeed(focused ? (*focused ? "true" : "false") : "null");
  } else {
    responder->fail("Unknown probe action \"" + action + "\"");
  }
}
#endif

}  // namespace

CommandHandler make_command_handler(EngineHost& engine, Opener& opener, MainWindow& window) {
  (void)opener;
  return [&engine, &window](const std::string& name, nlohmann::json args,
                            std::unique_ptr<Responder> responder) {
#ifdef TESSURO_AUTOMATION
    if (name == "automation_probe") {
      automation_probe(engine, window, args, std::move(responder));
      return;
    }
#else
    (void)engine;
    (void)window;
    (void)args;
#endif
    responder->fail("Unknown command \"" + name + "\"");
  };
}

}  // namespace tessuro::shell
