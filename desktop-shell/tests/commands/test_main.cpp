// Runs with the credentials file as key store and without any key or base-address variable of
// the caller's environment, so no test reaches the desktop keyring or depends on the caller.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <tessuro/catalog.hpp>
#include <tessuro/providers.hpp>
#include <tessuro/secrets.hpp>

int main(int argc, char** argv) {
  // Before any thread starts: setenv is not thread-safe.
  setenv("TESSURO_SECRET_STORE", "file", 1);
  for (const tessuro::ProviderInfo& row : tessuro::kProviders) {
    unsetenv(tessuro::key_env_var(row.id).c_str());
    unsetenv(tessuro::base_url_env_var(row.id).c_str());
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
