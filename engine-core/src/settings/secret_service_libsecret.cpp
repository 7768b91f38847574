// The one place where the engine touches GLib.

#include <fmt/format.h>
#include <libsecret/secret.h>

#include <memory>
#include <string>

#include <tessuro/utf8.hpp>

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

// One asynchronous libsecret call in flight. Lives on the heap: when the service ignores even
// the cancellation, the call is abandoned together with its private context, which nobody
// iterates again, so the callback can never reach freed memory.
struct Call {
  GCancellable* cancellable = g_cancellable_new();
  bool done = false;
  bool timed_out = false;
  GError* error = nullptr;
  gchar* password = nullptr;  // lookup only; libsecret's secure memory

  ~Call() {
    g_object_unref(cancellable);
    if (error != nullptr) g_error_free(error);
    if (password != nullptr) secret_password_free(password);
  }
};

gboolean on_timeout(gpointer data) {
  auto* call = static_cast<Call*>(data);
  call->timed_out = true;
  g_cancellable_cancel(call->cancellable);
  return G_SOURCE_REMOVE;
}

void on_lookup_done(GObject*, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<Call*>(data);
  call->password = secret_password_lookup_finish(result, &call->error);
  call->done = true;
}

void on_clear_done(GObject*, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<Call*>(data);
  // FALSE without an error means no entry matched, which is what a delete wants.
  (void)secret_password_clear_finish(result, &call->error);
  call->done = true;
}

void on_store_done(GObject*, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<Call*>(data);
  (void)secret_password_store_finish(result, &call->error);
  call->done = true;
}

// Runs `start` (which begins one asynchronous call completing into `call`) on a private main
// context and iterates it until the call completes. Returns false when the call had to be
// abandoned; `call` is then leaked on purpose.
template <class Start>
bool run(Call* call, std::chrono::milliseconds timeout, Start start) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);

  GSource* timer = g_timeout_source_new(static_cast<guint>(timeout.count()));
  g_source_set_callback(timer, on_timeout, call, nullptr);
  g_source_attach(timer, context);
  // After the cancellation a call normally completes at once with G_IO_ERROR_CANCELLED; give
  // it a short grace period, then give up on it.
  bool abandoned = false;
  GSource* deadline = g_timeout_source_new(static_cast<guint>(timeout.count() + 2000));
  g_source_set_callback(
      deadline,
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &abandoned, nullptr);
  g_source_attach(deadline, context);

  start();
  while (!call->done && !abandoned) g_main_context_iteration(context, TRUE);

  g_source_destroy(deadline);
  g_source_unref(deadline);
  g_source_destroy(timer);
  g_source_unref(timer);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return call->done;
}

std::string error_text(const Call& call, std::chrono::milliseconds timeout) {
  if (!call.done || (call.timed_out && call.error != nullptr &&
                     g_error_matches(call.error, G_IO_ERROR, G_IO_ERROR_CANCELLED))) {
    return fmt::format(
        "Couldn't access platform secure storage: the Secret Service did not answer within {} "
        "seconds",
        timeout.count() / 1000);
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

}  // namespace

tl::expected<std::optional<std::string>, std::string> lookup(std::string_view account,
                                                             std::chrono::milliseconds timeout) {
  if (!usable_text(account)) return std::optional<std::string>{};
  const std::string account_text(account);
  auto* call = new Call;
  const bool finished = run(call, timeout, [&] {
    secret_password_lookup(&schema(), call->cancellable, on_lookup_done, call, "service",
                           service_name().c_str(), "account", account_text.c_str(), nullptr);
  });
  if (!finished) return tl::unexpected(error_text(*call, timeout));
  std::unique_ptr<Call> owned(call);
  if (call->error != nullptr) return tl::unexpected(error_text(*call, timeout));
  if (call->password == nullptr) return std::optional<std::string>{};
  return std::optional<std::string>(std::string(call->password));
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
  const std::string account_text(account);
  const std::string secret_text(secret);
  const std::string label = fmt::format("Tessuro API key for {}", account_text);
  auto* call = new Call;
  const bool finished = run(call, timeout, [&] {
    secret_password_store(&schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret_text.c_str(),
                          call->cancellable, on_store_done, call, "service", service_name().c_str(),
                          "account", account_text.c_str(), nullptr);
  });
  if (!finished) return tl::unexpected(error_text(*call, timeout));
  std::unique_ptr<Call> owned(call);
  if (call->error != nullptr) return tl::unexpected(error_text(*call, timeout));
  return {};
}

tl::expected<void, std::string> clear(std::string_view account, std::chrono::milliseconds timeout) {
  if (!usable_text(account)) return {};  // no entry can carry such an account
  const std::string account_text(account);
  auto* call = new Call;
  const bool finished = run(call, timeout, [&] {
    secret_password_clear(&schema(), call->cancellable, on_clear_done, call, "service",
                          service_name().c_str(), "account", account_text.c_str(), nullptr);
  });
  if (!finished) return tl::unexpected(error_text(*call, timeout));
  std::unique_ptr<Call> owned(call);
  if (call->error != nullptr) return tl::unexpected(error_text(*call, timeout));
  return {};
}

}  // namespace tessuro::secret_service
