// The one place where the engine touches GLib.

#include <fmt/format.h>
#include <libsecret/secret.h>

#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include <tessuro/utf8.hpp>

#include "base/utf8.hpp"
#include "settings/secret_service.hpp"

namespace tessuro::secret_service {

namespace {

const SecretSchema& schema() {
  static const SecretSchema kSchema = [] {
    SecretSchema built{};
    built.name = "com.orbelkan.tessuro";
    // Match by attributes alone, so an entry written by another tool under the same service
    // and account is found too.
    built.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    built.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    built.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    built.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return built;
  }();
  return kSchema;
}

// Once the store has not answered, the calls of the next minute count it silent at once: a
// provider list or a readiness check would otherwise wait out one time limit per key, and a
// key save its whole longer one.
constexpr std::chrono::seconds kSilenceRemembered{60};
using SteadyTicks = std::chrono::steady_clock::duration::rep;
constexpr SteadyTicks kNeverSilent = std::numeric_limits<SteadyTicks>::min();
std::atomic<SteadyTicks> silent_at{kNeverSilent};

bool silent_lately() {
  const SteadyTicks at = silent_at.load();
  if (at == kNeverSilent) return false;
  const auto since =
      std::chrono::steady_clock::now().time_since_epoch() - std::chrono::steady_clock::duration(at);
  return since < kSilenceRemembered;
}

// After the cancellation a call normally completes at once with G_IO_ERROR_CANCELLED; past
// this grace period it is given up.
constexpr guint kGraceMs = 2000;

// One asynchronous libsecret call in flight. Lives on the heap: when the service ignores even
// the cancellation, the call is abandoned together with its private context, which nobody
// iterates again, so the callback can never reach freed memory.
struct Call {
  GMainContext* context = nullptr;
  GCancellable* cancellable = g_cancellable_new();
  std::chrono::milliseconds timeout{0};
  GSource* timer = nullptr;
  bool done = false;
  bool timed_out = false;
  bool abandoned = false;
  bool prompted = false;
  std::function<void(SecretService*)> start;
  SecretService* service = nullptr;
  GError* error = nullptr;
  SecretValue* value = nullptr;  // lookup only; libsecret's secure memory

  ~Call() {
    disarm();
    if (service != nullptr) g_object_unref(service);
    g_object_unref(cancellable);
    if (error != nullptr) g_error_free(error);
    if (value != nullptr) secret_value_unref(value);
  }

  void disarm() {
    if (timer == nullptr) return;
    g_source_destroy(timer);
    g_source_unref(timer);
    timer = nullptr;
  }

  void arm(guint ms, GSourceFunc fire) {
    disarm();
    timer = g_timeout_source_new(ms);
    g_source_set_callback(timer, fire, this, nullptr);
    g_source_attach(timer, context);
  }
};

gboolean on_grace_over(gpointer data) {
  auto* call = static_cast<Call*>(data);
  call->abandoned = true;
  return G_SOURCE_REMOVE;
}

gboolean on_timeout(gpointer data) {
  auto* call = static_cast<Call*>(data);
  call->timed_out = true;
  g_cancellable_cancel(call->cancellable);
  call->arm(kGraceMs, on_grace_over);
  return G_SOURCE_REMOVE;
}

// ---- A Secret Service proxy that tells the call when the store shows a prompt ----
//
// A new or locked keyring answers with a prompt (a password dialog of the desktop): the call
// then waits for the person, without a time limit, and its time limit starts again once the
// prompt is closed.

struct WatchedService {
  SecretService parent;
};
struct WatchedServiceClass {
  SecretServiceClass parent_class;
};

G_DEFINE_TYPE(WatchedService, watched_service, SECRET_TYPE_SERVICE)

constexpr const char* kCallKey = "tessuro-call";

struct PromptRelay {
  Call* call;
  GAsyncReadyCallback callback;
  gpointer user_data;
};

void on_prompt_closed(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PromptRelay> relay(static_cast<PromptRelay*>(data));
  if (relay->call != nullptr && !relay->call->timed_out) {
    relay->call->arm(static_cast<guint>(relay->call->timeout.count()), on_timeout);
  }
  relay->callback(source, result, relay->user_data);
}

void watched_prompt_async(SecretService* self, SecretPrompt* prompt,
                          const GVariantType* return_type, GCancellable* cancellable,
                          GAsyncReadyCallback callback, gpointer user_data) {
  auto* call = static_cast<Call*>(g_object_get_data(G_OBJECT(self), kCallKey));
  if (call != nullptr && !call->timed_out) {
    call->prompted = true;
    call->disarm();  // a person is asked: no time limit while the prompt is open
  }
  auto* relay = new PromptRelay{call, callback, user_data};
  SECRET_SERVICE_CLASS(watched_service_parent_class)
      ->prompt_async(self, prompt, return_type, cancellable, on_prompt_closed, relay);
}

void watched_service_class_init(WatchedServiceClass* klass) {
  SECRET_SERVICE_CLASS(klass)->prompt_async = watched_prompt_async;
}

void watched_service_init(WatchedService*) {}

// ---- Completions ----

void on_service_open(GObject*, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<Call*>(data);
  call->service = secret_service_open_finish(result, &call->error);
  if (call->service == nullptr) {
    call->done = true;
    return;
  }
  g_object_set_data(G_OBJECT(call->service), kCallKey, call);
  call->start(call->service);
}

void on_lookup_done(GObject* source, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<Call*>(data);
  call->value = secret_service_lookup_finish(SECRET_SERVICE(source), result, &call->error);
  call->done = true;
}

void on_clear_done(GObject* source, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<Call*>(data);
  // FALSE without an error means no entry matched, which is what a delete wants.
  (void)secret_service_clear_finish(SECRET_SERVICE(source), result, &call->error);
  call->done = true;
}

void on_store_done(GObject* source, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<Call*>(data);
  (void)secret_service_store_finish(SECRET_SERVICE(source), result, &call->error);
  call->done = true;
}

bool did_not_answer(const Call& call);

// Opens a service proxy of our own and runs `start` (which begins one asynchronous call
// completing into `call`) on a private main context, iterating it until the call completes.
// Returns false when the call had to be abandoned; `call` is then leaked on purpose.
bool run(Call* call, std::chrono::milliseconds timeout, std::function<void(SecretService*)> start) {
  call->context = g_main_context_new();
  call->timeout = timeout;
  call->start = std::move(start);
  g_main_context_push_thread_default(call->context);
  call->arm(static_cast<guint>(timeout.count()), on_timeout);
  secret_service_open(watched_service_get_type(), nullptr, SECRET_SERVICE_NONE, call->cancellable,
                      on_service_open, call);
  while (!call->done && !call->abandoned) g_main_context_iteration(call->context, TRUE);
  // Any answer, an error too, shows the store is there again.
  silent_at.store(did_not_answer(*call)
                      ? std::chrono::steady_clock::now().time_since_epoch().count()
                      : kNeverSilent);
  GMainContext* context = call->context;
  const bool done = call->done;
  if (done) call->disarm();
  g_main_context_pop_thread_default(context);
  if (done) g_main_context_unref(context);
  return done;
}

bool did_not_answer(const Call& call) {
  if (!call.done) return true;
  if (call.error == nullptr) return false;
  // Only the time limit cancels a call; a cancellation it did not cause comes from the bus
  // connection that an earlier silent call gave up on.
  if (g_error_matches(call.error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    return call.timed_out || !call.prompted;
  }
  return g_error_matches(call.error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
         g_error_matches(call.error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
         g_error_matches(call.error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
         g_error_matches(call.error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT);
}

std::string error_text(const Call& call, std::chrono::milliseconds timeout) {
  if (did_not_answer(call)) {
    return fmt::format(
        "Couldn't access platform secure storage: the Secret Service did not answer within {} "
        "seconds",
        timeout.count() / 1000);
  }
  if (call.prompted && g_error_matches(call.error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    return "Platform secure storage failure: the keychain's prompt was dismissed";
  }
  std::string message = call.error != nullptr ? call.error->message : "unknown error";
  if (call.error != nullptr && g_dbus_error_is_remote_error(call.error)) {
    GError* copy = g_error_copy(call.error);
    g_dbus_error_strip_remote_error(copy);
    message = copy->message;
    g_error_free(copy);
  }
  // No session bus, no service on it, a dropped connection: the store cannot be reached.
  if (call.error != nullptr &&
      (call.error->domain == G_DBUS_ERROR || call.error->domain == G_IO_ERROR)) {
    return fmt::format("Couldn't access platform secure storage: {}", message);
  }
  return fmt::format("Platform secure storage failure: {}", message);
}

// D-Bus carries only UTF-8 strings; GLib treats anything else as a programming error.
bool usable_text(std::string_view text) {
  return is_valid_utf8(text) && text.find('\0') == std::string_view::npos;
}

const std::string& service_name() {
  static const std::string kName(kServiceName);
  return kName;
}

// The attributes of one entry; the table owns copies of its strings.
GHashTable* attributes_of(const std::string& account) {
  return secret_attributes_build(&schema(), "service", service_name().c_str(), "account",
                                 account.c_str(), nullptr);
}

constexpr std::string_view kSilentLately =
    "Couldn't access platform secure storage: the Secret Service did not answer a moment ago";

}  // namespace

tl::expected<std::optional<std::string>, LookupFailure> lookup(std::string_view account,
                                                               std::chrono::milliseconds timeout) {
  if (!usable_text(account)) return std::optional<std::string>{};
  if (silent_lately()) return tl::unexpected(LookupFailure{std::string(kSilentLately), true});
  GHashTable* attributes = attributes_of(std::string(account));
  auto* call = new Call;
  const bool finished = run(call, timeout, [call, attributes](SecretService* service) {
    secret_service_lookup(service, &schema(), attributes, call->cancellable, on_lookup_done, call);
  });
  g_hash_table_unref(attributes);
  if (!finished) return tl::unexpected(LookupFailure{error_text(*call, timeout), true});
  std::unique_ptr<Call> owned(call);
  if (call->error != nullptr) {
    return tl::unexpected(LookupFailure{error_text(*call, timeout), did_not_answer(*call)});
  }
  if (call->value == nullptr) return std::optional<std::string>{};
  gsize length = 0;
  const gchar* bytes = secret_value_get(call->value, &length);
  return std::optional<std::string>(std::string(bytes, length));
}

tl::expected<void, std::string> store(std::string_view account, std::string_view secret,
                                      std::chrono::milliseconds timeout) {
  if (!usable_text(account)) {
    return tl::unexpected(
        std::string("Platform secure storage failure: the account name is not valid text"));
  }
  if (!usable_text(secret)) {
    return tl::unexpected(
        std::string("Platform secure storage failure: the key is not valid text"));
  }
  // A change waits longer than a read, and would wait just as much in vain.
  if (silent_lately()) return tl::unexpected(std::string(kSilentLately));
  const std::string account_text(account);
  const std::string label = fmt::format("Tessuro API key for {}", account_text);
  GHashTable* attributes = attributes_of(account_text);
  SecretValue* value =
      secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  auto* call = new Call;
  const bool finished = run(call, timeout, [call, attributes, value, &label](SecretService* s) {
    secret_service_store(s, &schema(), attributes, SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                         call->cancellable, on_store_done, call);
  });
  g_hash_table_unref(attributes);
  secret_value_unref(value);
  if (!finished) return tl::unexpected(error_text(*call, timeout));
  std::unique_ptr<Call> owned(call);
  if (call->error != nullptr) return tl::unexpected(error_text(*call, timeout));
  return {};
}

tl::expected<void, std::string> clear(std::string_view account, std::chrono::milliseconds timeout) {
  if (!usable_text(account)) return {};  // no entry can carry such an account
  if (silent_lately()) return tl::unexpected(std::string(kSilentLately));
  GHashTable* attributes = attributes_of(std::string(account));
  auto* call = new Call;
  const bool finished = run(call, timeout, [call, attributes](SecretService* service) {
    secret_service_clear(service, &schema(), attributes, call->cancellable, on_clear_done, call);
  });
  g_hash_table_unref(attributes);
  if (!finished) return tl::unexpected(error_text(*call, timeout));
  std::unique_ptr<Call> owned(call);
  if (call->error != nullptr) return tl::unexpected(error_text(*call, timeout));
  return {};
}

}  // namespace tessuro::secret_service
