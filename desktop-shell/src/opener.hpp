#pragma once
// The opener through GIO and the file manager's D-Bus interface. Main thread.

#include <optional>
#include <string>

#include "commands/platform.hpp"

namespace tessuro::shell {

class GioOpener final : public Opener {
 public:
  std::optional<std::string> open_uri(const std::string& uri) override;
  std::optional<std::string> open_path(const std::string& path) override;
  void reveal(const std::string& path, Done done) override;
};

}  // namespace tessuro::shell
