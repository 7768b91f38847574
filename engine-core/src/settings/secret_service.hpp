#pragma once
// The desktop's Secret Service (GNOME Keyring, KWallet), reached through libsecret. Entries
// carry the attributes service = "com.orbelkan.tessuro" and account = the provider identifier.
// Every call blocks its caller: it runs libsecret's asynchronous API on a private main context
// with a timeout that cancels the call, so a service that never answers cannot hang a command
// or a job. A prompt the store shows (a new or locked keyring asks the person for a password)
// is no failure: while it is open there is no time limit, and the limit starts again once it
// closes. Once a call got no answer, the calls of the next minute (lookups, stores and clears)
// fail at once as unanswered; any answer ends that. Callable from several threads at once, each
// call on a context of its own; a caller that must not wait (the main thread) runs them elsewhere,
// since a prompt waits for the person.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace tessuro::secret_service {

inline constexpr std::string_view kServiceName = "com.orbelkan.tessuro";
// Reading happens for every provider row and every job: keep it short. Changing a key may
// have to wait for the user to unlock the keyring.
inline constexpr std::chrono::milliseconds kLookupTimeout{5000};
inline constexpr std::chrono::milliseconds kChangeTimeout{30000};

// The failure texts are the store's own, prefixed as the key commands show them:
// "Couldn't access platform secure storage: ..." when the service cannot be reached or does
// not answer in time, "Platform secure storage failure: ..." for any other error.

struct LookupFailure {
  std::string text;
  bool no_answer = false;  // the store did not answer in time (not: it answered with an error)
};

// The secret, none when no entry exists.
tl::expected<std::optional<std::string>, LookupFailure> lookup(
    std::string_view account, std::chrono::milliseconds timeout = kLookupTimeout);

// Creates the entry or replaces its secret.
tl::expected<void, std::string> store(std::string_view account, std::string_view secret,
                                      std::chrono::milliseconds timeout = kChangeTimeout);

// Deletes the entry; a missing entry is success.
tl::expected<void, std::string> clear(std::string_view account,
                                      std::chrono::milliseconds timeout = kChangeTimeout);

}  // namespace tessuro::secret_service
