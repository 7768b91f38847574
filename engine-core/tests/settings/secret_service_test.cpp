// The key store against a real Secret Service: scripts/with-test-session provides a private
// session bus and an unlocked gnome-keyring.

#include "settings/secret_service.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <tessuro/providers.hpp>
#include <tessuro/secrets.hpp>

#include "support/temp_dir.hpp"

namespace tessuro {
namespace {

using test::ScopedEnv;

// A provider identifier of our own, so the test never touches a real key.
constexpr const char* kAccount = "tessuro-test-provider";

bool service_answers() {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) return false;
  return secret_service::lookup("tessuro-probe").has_value();
}

TEST(SecretService, stores_reads_and_deletes_a_key) {
  if (!service_answers()) {
    GTEST_SKIP() << "no Secret Service answers on the session bus; run under "
                    "scripts/with-test-session";
  }
  ScopedEnv env("TESSURO-TEST-PROVIDER_API_KEY", nullptr);
  const SecretStore store{"/unused/credentials.toml", false};
  ASSERT_TRUE(delete_api_key(store, kAccount));
  EXPECT_EQ(get_api_key(store, kAccount), std::nullopt);

  ASSERT_TRUE(save_api_key(store, kAccount, "  first-key \n"));
  EXPECT_EQ(get_api_key(store, kAccount), "first-key");
  // The raw entry holds the trimmed key under our service and the identifier as account.
  EXPECT_EQ(secret_service::lookup(kAccount).value(), std::optional<std::string>("first-key"));

  ASSERT_TRUE(save_api_key(store, kAccount, "sécond-kéy"));
  EXPECT_EQ(get_api_key(store, kAccount), "sécond-kéy");

  ASSERT_TRUE(delete_api_key(store, kAccount));
  EXPECT_EQ(get_api_key(store, kAccount), std::nullopt);
  // Deleting what is not stored is no error.
  EXPECT_TRUE(delete_api_key(store, kAccount));
}

TEST(SecretService, a_stored_blank_value_counts_as_no_key) {
  if (!service_answers()) GTEST_SKIP() << "no Secret Service answers on the session bus";
  const SecretStore store{"/unused/credentials.toml", false};
  ASSERT_TRUE(secret_service::store(kAccount, "   "));
  EXPECT_EQ(get_api_key(store, kAccount), std::nullopt);
  ASSERT_TRUE(delete_api_key(store, kAccount));
}

TEST(SecretService, an_overlong_key_or_account_is_refused_before_anything_is_stored) {
  // Checked before the service is asked, so this holds with or without one.
  const SecretStore store{"/unused/credentials.toml", false};
  const Status long_key = save_api_key(store, kAccount, std::string(1281, 'k'));
  ASSERT_FALSE(long_key);
  EXPECT_EQ(display(long_key.error()),
            "Couldn't save the key to the keychain: Attribute 'password encoded as UTF-16' is "
            "longer than platform limit of 2560 chars");
  const Status long_account = delete_api_key(store, std::string(514, 'a'));
  ASSERT_FALSE(long_account);
  EXPECT_EQ(display(long_account.error()),
            "Couldn't remove the key from the keychain: Attribute 'user' is longer than platform "
            "limit of 513 chars");
  if (service_answers()) {
    EXPECT_EQ(secret_service::lookup(kAccount).value(), std::nullopt);
    // 1280 UTF-16 units is still fine; a character outside the BMP takes two.
    std::string ok(1278, 'k');
    ok += "\xF0\x9F\x94\x91";  // U+1F511
    EXPECT_TRUE(save_api_key(store, kAccount, ok));
    EXPECT_FALSE(save_api_key(store, kAccount, ok + "k"));
    ASSERT_TRUE(delete_api_key(store, kAccount));
  }
}

// Each case below needs a process whose GLib has never connected to a bus: the connection is
// cached for the life of the process. Death tests in the threadsafe style re-run the binary.
[[noreturn]] void check_without_a_bus() {
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tessuro-bus", 1);
  unsetenv("OPENAI_API_KEY");
  const SecretStore store{"/unused/credentials.toml", false};
  bool ok = !get_api_key(store, "openai").has_value();
  const Status saved = save_api_key(store, "openai", "k");
  ok = ok && !saved &&
       display(saved.error())
           .starts_with(
               "Couldn't save the key to the keychain: Couldn't access platform "
               "secure storage: ");
  const Status deleted = delete_api_key(store, "openai");
  ok = ok && !deleted &&
       display(deleted.error()).starts_with("Couldn't remove the key from the keychain: ");
  // The exit status is the verdict; the line on stderr only helps to read a failure.
  if (!ok) (void)std::fprintf(stderr, "save: %s\n", saved ? "ok" : display(saved.error()).c_str());
  std::exit(ok ? 0 : 1);
}

[[noreturn]] void check_with_a_silent_bus() {
  // A socket that takes connections into its backlog and never speaks.
  const std::string socket_path =
      (std::filesystem::temp_directory_path() / ("tessuro-silent-" + std::to_string(getpid())))
          .string();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  socket_path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 8) != 0) {
    std::exit(2);
  }
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket_path).c_str(), 1);
  unsetenv("ELEVENLABS_API_KEY");
  unsetenv("OPENAI_API_KEY");
  const auto looked = secret_service::lookup("openai", std::chrono::milliseconds(300));
  bool ok = !looked && looked.error().no_answer &&
            looked.error().text.find("did not answer") != std::string::npos;
  if (!ok) {
    (void)std::fprintf(stderr, "lookup: %s\n", looked ? "answered" : looked.error().text.c_str());
  }
  // Through one store, the first silent lookup marks it, and a client then reports the
  // silence, not a missing key.
  const SecretStore store{"/unused/credentials.toml", false};
  ok = ok && !get_api_key(store, "openai") && key_store_unanswered(store);
  TranscribeConfig settings;
  settings.provider = "elevenlabs";
  const auto client = make_transcriber(settings, store);
  ok = ok && !client &&
       display(client.error()) ==
           "The keychain did not answer, so the ElevenLabs API key couldn't be read";
  if (!client) (void)std::fprintf(stderr, "client: %s\n", display(client.error()).c_str());
  // The bus goes away: a store asked now would fail at once as unreachable. Within the minute
  // after the silence a fresh store (the next command) is not asked and reads as silent.
  (void)::fcntl(fd, F_SETFL, O_NONBLOCK);
  for (int waiting = 0; (waiting = ::accept(fd, nullptr, nullptr)) >= 0;) ::close(waiting);
  ::close(fd);
  const SecretStore next{"/unused/credentials.toml", false};
  ok = ok && !get_api_key(next, "openai") && key_store_unanswered(next);
  const auto again = secret_service::lookup("openai", std::chrono::milliseconds(300));
  ok = ok && !again && again.error().no_answer;
  if (!again) (void)std::fprintf(stderr, "second lookup: %s\n", again.error().text.c_str());
  // Nor is a change, which would wait out a longer time limit just as much in vain.
  const std::string silent =
      "Couldn't access platform secure storage: the Secret Service did not answer a moment ago";
  const Status saved = save_api_key(next, "openai", "k");
  const Status deleted = delete_api_key(next, "openai");
  ok = ok && !saved && display(saved.error()) == "Couldn't save the key to the keychain: " + silent;
  ok = ok && !deleted &&
       display(deleted.error()) == "Couldn't remove the key from the keychain: " + silent;
  if (!saved) (void)std::fprintf(stderr, "save: %s\n", display(saved.error()).c_str());
  if (!deleted) (void)std::fprintf(stderr, "delete: %s\n", display(deleted.error()).c_str());
  ::unlink(socket_path.c_str());
  std::exit(ok ? 0 : 1);
}

class UnreachableService : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(UnreachableService, no_bus_means_no_key_and_a_clear_save_error) {
  EXPECT_EXIT(check_without_a_bus(), ::testing::ExitedWithCode(0), "");
}

TEST_F(UnreachableService, a_bus_that_never_answers_is_given_up_after_the_timeout) {
  EXPECT_EXIT(check_with_a_silent_bus(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tessuro
