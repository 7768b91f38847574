/*
 * Turns each kind of EngineError into the one-line text a user reads, and tells whether an error
 * comes from a missing or refused API key. OS error codes from the system or generic category get
 * their number appended to the message. Codes from any other category show only their message.
 */
#include "base/errors.hpp"

#include <fmt/format.h>

#include <cstring>

#include <tessuro/errors.hpp>
#include <tessuro/overloaded.hpp>

#include "base/ascii.hpp"

namespace tessuro {

namespace {

std::string os_message(const std::error_code& code) {
  // Only these two categories hold errno-style numbers. A value from another category means
  // something only to that category, so it is not shown.
  if (code.category() == std::system_category() || code.category() == std::generic_category()) {
    return fmt::format("{} (os error {})", code.message(), code.value());
  }
  return code.message();
}

}  // namespace

std::string os_error_text(const std::error_code& code) {
  return os_message(code);
}

std::string display(const EngineError& error) {
  return std::visit(
      Overloaded{
          [](const errors::NeedsKey& e) { return fmt::format("{} needs an API key", e.provider); },
          [](const errors::Http& e) {
            return fmt::format("{} returned {}: {}", e.provider_name, e.status, e.message);
          },
          [](const errors::ToolMissing& e) {
            return fmt::format("{} was not found. Install ffmpeg or set TESSURO_FFMPEG_DIR",
                               e.tool);
          },
          [](const errors::Media& e) { return e.text; },
          [](const errors::Settings& e) { return e.text; },
          [](const errors::AlreadySubtitled& e) {
            return fmt::format("subtitles already exist at {}", e.path.string());
          },
          [](const errors::Cancelled&) { return std::string("cancelled"); },
          [](const errors::Network& e) { return fmt::format("network: {}", e.description); },
          [](const errors::Io& e) { return e.text.empty() ? os_message(e.code) : e.text; },
          [](const errors::BadReply& e) { return e.text; },
      },
      error);
}

bool is_auth_error(const EngineError& error) {
  if (holds<errors::NeedsKey>(error)) return true;
  const auto* http = std::get_if<errors::Http>(&error);
  if (http == nullptr) return false;
  // A 401 or 403 status counts whatever the message says. Otherwise the message is lowercased
  // before the search, so "Invalid API Key" also matches.
  if (http->status == 401 || http->status == 403) return true;
  return ascii_lowercase(http->message).find("api key") != std::string::npos;
}

}  // namespace tessuro
