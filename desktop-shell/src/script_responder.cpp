#include "script_responder.hpp"

#include <atomic>

#include "bridge_messages.hpp"
#include "web_view.hpp"

namespace tessuro::shell {

namespace {

constexpr const char* kPageKey = "tessuro-page";

// The number of the page `view` shows; 0 before its first load.
guint page_number(WebKitWebView* view) {
  return GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(view), kPageKey));
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  g_object_set_data(G_OBJECT(view), kPageKey, GUINT_TO_POINTER(page_number(view) + 1));
}

struct PendingAnswer {
  WebKitWebView* view;  // a strong reference, or null once the view is gone
  guint page;
  const char* kind;  // "answer", or "part" for a part of a list answer before it
  std::string id;
  std::string envelope;
};

gboolean answer_on_main(gpointer data) {
  auto* answer = static_cast<PendingAnswer*>(data);
  if (answer->view != nullptr) {
    // The page that asked is gone: its successor never made this call.
    if (page_number(answer->view) == answer->page) {
      deliver_to_page(answer->view, answer->kind, answer->id, answer->envelope);
    }
    g_object_unref(answer->view);
  }
  delete answer;
  return G_SOURCE_REMOVE;
}

class ScriptResponder final : public Responder {
 public:
  ScriptResponder(WebKitWebView* view, std::string id)
      : page_(page_number(view)), id_(std::move(id)) {
    g_weak_ref_init(&view_, view);
  }

  ~ScriptResponder() override {
    if (!answered_.load()) answer(error_reply("The command ended without an answer"));
    g_weak_ref_clear(&view_);
  }

  ScriptResponder(const ScriptResponder&) = delete;
  ScriptResponder& operator=(const ScriptResponder&) = delete;
  ScriptResponder(ScriptResponder&&) = delete;
  ScriptResponder& operator=(ScriptResponder&&) = delete;

  void succeed(std::string json) override { answer(success_reply(json)); }
  void fail(std::string text) override { answer(error_reply(text)); }

  // Parts come from the thread that answers, before its answer.
  void part(std::string json) override {
    if (answered_.load()) return;
    if (!is_list_part(json)) {
      // The page could not give the whole list: the call is refused now, its answer dropped.
      answer(error_reply("The command gave an answer that is not JSON"));
      return;
    }
    post("part", std::move(json));
  }

 private:
  void answer(std::string envelope) {
    if (answered_.exchange(true)) return;  // once only: a second answer is dropped
    post("answer", std::move(envelope));
  }

  void post(const char* kind, std::string text) {
    auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&view_));
    auto* pending = new PendingAnswer{view, page_, kind, id_, std::move(text)};
    // On the main thread this runs at once; from another it queues behind the events and the
    // parts already posted. Either way what was sent before the answer reaches the page first.
    g_main_context_invoke(nullptr, answer_on_main, pending);
  }

  GWeakRef view_;  // the view may end before a late answer
  guint page_;
  std::string id_;
  std::atomic<bool> answered_{false};
};

}  // namespace

void track_pages(WebKitWebView* view) {
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
}

std::unique_ptr<Responder> make_script_responder(WebKitWebView* view, std::string id) {
  return std::make_unique<ScriptResponder>(view, std::move(id));
}

}  // namespace tessuro::shell
