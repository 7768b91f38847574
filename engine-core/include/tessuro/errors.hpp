#pragma once
// layer: base
// EngineError: the one error type of the engine library, and its display text.
// Plain values; safe to copy and move between threads.

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <variant>

namespace tessuro {

namespace errors {

struct NeedsKey {
  std::string provider;  // provider identifier, e.g. "openai"
};
struct Http {
  std::string provider_name;  // display name of the service
  std::string message;
  std::uint16_t status = 0;
  std::string provider_id =
      {};  // its catalog identifier, e.g. "openai"; empty when it names no row
};
struct ToolMissing {
  std::string tool;  // "ffmpeg" or "ffprobe"
};
struct Media {
  std::string text;
};
struct Settings {
  std::string text;
};
struct AlreadySubtitled {
  std::filesystem::path path;
};
struct Cancelled {};
struct Network {
  std::string description;  // the HTTP client's transport error text
};
// A file-system error: an OS error code, or an error that carries its own text.
struct Io {
  std::error_code code;
  std::string text;  // used when not empty
};
struct BadReply {
  std::string text;
};

}  // namespace errors

using EngineError = std::variant<errors::NeedsKey, errors::Http, errors::ToolMissing, errors::Media,
                                 errors::Settings, errors::AlreadySubtitled, errors::Cancelled,
                                 errors::Network, errors::Io, errors::BadReply>;

// The text the user sees.
std::string display(const EngineError& error);

// Convenience constructors.
inline EngineError io_error(std::error_code code) {
  return errors::Io{code, {}};
}
inline EngineError io_error(std::string text) {
  return errors::Io{{}, std::move(text)};
}
inline EngineError io_error_from_errno(int err) {
  return errors::Io{std::error_code(err, std::system_category()), {}};
}

template <class T>
bool holds(const EngineError& e) {
  return std::holds_alternative<T>(e);
}

}  // namespace tessuro
