#pragma once
// layer: providers
// The fixed catalog of the services Tessuro can talk to. Constant data; safe from any thread.

#include <optional>
#include <span>
#include <string_view>

namespace tessuro {

struct ProviderInfo {
  std::string_view id;
  std::string_view name;  // display name, used in error texts
  std::string_view key_url;
  std::string_view signup_url;
  std::string_view base_url;  // no trailing slash; empty for custom
  // Absent: the service cannot do it. Empty: it can, and the user must name the model.
  std::optional<std::string_view> transcribe_model;
  std::optional<std::string_view> translate_model;
  bool needs_key = true;
};

// The rows in the order the settings list them; the count is the table's own.
extern const std::span<const ProviderInfo> kProviders;

}  // namespace tessuro
