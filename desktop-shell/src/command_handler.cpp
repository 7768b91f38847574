#include "command_handler.hpp"

#include <chrono>
#include <thread>

#include "bridge_messages.hpp"
#include "commands/dispatch.hpp"
#include "commands/file_steps.hpp"
#include "commands/system_clock.hpp"
#include "raw_names.hpp"

namespace tessuro::shell {

namespace {

#ifdef TESSURO_AUTOMATION
// The automation build's one command: lets the real-window tests reach each platform service
// through the real bridge.
void automation_probe(CommandContext& context, EngineHost& engine, Opener& opener,
                      MainWindow& window, const nlohmann::json& args,
                      std::unique_ptr<Responder> responder) {
  const std::string action = args.value("action", "");
  auto answer = [&](std::optional<std::string> error) {
    if (error) {
      responder->fail(*error);
    } else {
      responder->succeed("null");
    }
  };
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
  } else if (action == "answer_later") {
    // From a thread of its own after `ms`, as a command waiting on the key store answers.
    const auto wait = std::chrono::milliseconds(args.value("ms", 0));
    std::thread([r = std::move(responder), wait, value = args.value("value", "")]() mutable {
      std::this_thread::sleep_for(wait);
      r->succeed(to_json_text(nlohmann::json(value)));
    }).detach();
  } else if (action == "answer_in_parts") {
    // From a thread of its own: each text of `parts` sent as a part, then `value` (JSON texts),
    // each `ms` after the last, as a long list answers.
    const auto wait = std::chrono::milliseconds(args.value("ms", 0));
    std::thread([r = std::move(responder), wait,
                 parts = args.value("parts", std::vector<std::string>{}),
                 value = args.value("value", std::string("[]"))]() mutable {
      for (std::string& part : parts) {
        std::this_thread::sleep_for(wait);
        r->part(std::move(part));
      }
      std::this_thread::sleep_for(wait);
      r->succeed(std::move(value));
    }).detach();
  } else if (action == "emit_from_thread") {
    engine.send_test_event_from_thread(args.value("id", std::uint64_t{7}));
    responder->succeed("null");
  } else if (action == "library_changes") {
    engine.send_library_changes_from_thread(args.value("count", std::size_t{1}));
    responder->succeed("null");
  } else if (action == "enqueue") {
    responder->succeed(std::to_string(engine.enqueue(args.value("path", ""))));
  } else if (action == "notify") {
    window.notify(args.value("title", ""), args.value("body", ""));
    responder->succeed("null");
  } else if (action == "open_uri") {
    answer(opener.open_uri(args.value("target", "")));
  } else if (action == "open_path") {
    answer(opener.open_path(args.value("target", "")));
  } else if (action == "reveal") {
    // Through the command, whose checks run off the main thread before the opener is asked.
    dispatch_command(context, "reveal", {{"path", args.value("target", "")}}, std::move(responder));
  } else if (action == "focused") {
    auto focused = window.focused();
    responder->succeed(focused ? (*focused ? "true" : "false") : "null");
  } else {
    responder->fail("Unknown probe action \"" + action + "\"");
  }
}
#endif

gboolean run_posted(gpointer data) {
  std::unique_ptr<std::function<void()>> task(static_cast<std::function<void()>*>(data));
  (*task)();
  return G_SOURCE_REMOVE;
}

}  // namespace

CommandHandler make_command_handler(EngineHost& engine, Opener& opener, MainWindow& window,
                                    CommandWorker* key_line, FileLines* file_lines,
                                    CommandWorker* list_line, CommandWorker* settings_line,
                                    HeldDrops* held_drops) {
  static SystemClock clock;
  auto context = std::make_shared<CommandContext>(CommandContext{
      engine.engine(), opener, clock, build_update_settings(), {}, {}, {}, {}, {}, {}, {}});
  context->held_drops = held_drops;
  if (key_line != nullptr) {
    context->key_line = [key_line](std::function<void()> task) { key_line->post(std::move(task)); };
  }
  if (file_lines != nullptr) {
    // Without a thread for it the call is refused by the dispatcher, never run here.
    context->file_line = [file_lines](const std::vector<std::string>& paths,
                                      std::function<void()> task) {
      file_lines->post(paths, std::move(task));
    };
  }
  if (list_line != nullptr) {
    context->list_line = [list_line](std::function<void()> task) {
      list_line->post(std::move(task));
    };
  }
  if (settings_line != nullptr) {
    context->settings_line = [settings_line](std::function<void()> task) {
      settings_line->post(std::move(task));
    };
  }
  // From the worker this queues behind what is already posted to the main loop; on the main
  // thread it runs at once.
  context->on_main = [](std::function<void()> task) {
    g_main_context_invoke(nullptr, run_posted, new std::function<void()>(std::move(task)));
  };
  // What a file action waits for is shown in the window: "file-waiting" {path, waiting}.
  set_file_wait_watcher(
      [&window, on_main = context->on_main](const std::string& path, bool waiting) {
        on_main([&window, path, waiting]() noexcept {
          nlohmann::json payload = {{"path", page_text_for_path(path)}, {"waiting", waiting}};
          window.emit("file-waiting", to_json_text(payload));
        });
      });
#ifdef TESSURO_AUTOMATION
  // Tests never reach the internet: the feed is theirs to name, else an address that refuses.
  const char* feed = g_getenv("TESSURO_E2E_UPDATE_FEED");
  if (feed != nullptr) {
    context->update.feed_url = feed;
    context->update.protocols = "http,https";  // a loopback stand-in speaks plain HTTP
  } else {
    context->update.feed_url = "https://127.0.0.1:9/";
  }
#endif
  return [context, &engine, &opener, &window](const std::string& name, const nlohmann::json& args,
                                              std::unique_ptr<Responder> responder) {
#ifdef TESSURO_AUTOMATION
    if (name == "automation_probe") {
      automation_probe(*context, engine, opener, window, args, std::move(responder));
      return;
    }
#else
    (void)engine;
    (void)opener;
    (void)window;
#endif
    if (!is_command_name(name)) {
      responder->fail("Unknown command \"" + name + "\"");
      return;
    }
    dispatch_command(*context, name, args, std::move(responder));
  };
}

}  // namespace tessuro::shell
