// The file and link commands: reveal, open_file, open_url, save_copy. None touches the engine.

#include <fmt/format.h>

#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include <tessuro/errors.hpp>

#include "commands/command_bodies.hpp"

namespace tessuro::shell {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHttpsPrefix = "https://";

// The system's message for an error code, as the page shows it: the engine's text for it.
std::string os_error_text(const std::error_code& ec) {
  return display(io_error(ec));
}

bool holds_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

Answer opened(const std::optional<std::string>& failure) {
  return failure ? Answer::error(*failure) : Answer::null();
}

}  // namespace

Answer reveal_check(const Arguments& args, std::string& target) {
  TESSURO_ARG(path, args.text("path"));
  if (path.empty()) return Answer::error("There is no file to show");
  if (holds_nul(path)) return Answer::error("A file name can't hold a NUL character");
  // The file manager would show the folder of a missing file without complaint.
  std::error_code ec;
  (void)fs::symlink_status(path, ec);
  if (ec) return Answer::error(os_error_text(ec));
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  target = absolute.native();
  return Answer::null();
}

Answer open_file_command(CommandContext& context, const Arguments& args) {
  TESSURO_ARG(path, args.text("path"));
  // The system would open the path only up to the NUL: another file.
  if (holds_nul(path)) return Answer::error("A file name can't hold a NUL character");
  return opened(context.opener.open_path(path));
}

Answer open_url_command(CommandContext& context, const Arguments& args) {
  TESSURO_ARG(url, args.text("url"));
  if (!url.starts_with(kHttpsPrefix)) return Answer::error("Only https links can be opened");
  return opened(context.opener.open_uri(url));
}

Answer save_copy_command(CommandContext&, const Arguments& args) {
  TESSURO_ARG(from, args.text("from"));
  TESSURO_ARG(to, args.text("to"));
  if (holds_nul(from) || holds_nul(to)) {
    return Answer::error("A file name can't hold a NUL character");
  }
  std::error_code ec;
  // Copying a file onto itself would empty it; the save dialog proposes just that when the
  // user picks the subtitle's own folder. Same device and inode: nothing to do.
  if (fs::exists(to, ec) && fs::equivalent(from, to, ec)) return Answer::null();
  // A bare system message does not say which of the two files it is about.
  const auto unreadable = [&](const std::error_code& why) {
    return Answer::error(fmt::format("Couldn't read {}: {}", from, os_error_text(why)));
  };
  const fs::file_status source = fs::status(from, ec);
  if (ec) return unreadable(ec);
  // The library reports a folder as source with a bare EINVAL; say what is wrong.
  if (fs::is_directory(source)) return unreadable(make_error_code(std::errc::is_a_directory));
  const auto unwritable = [&](const std::error_code& why) {
    return Answer::error(fmt::format("Couldn't save a copy to {}: {}", to, os_error_text(why)));
  };
  // Same for a folder as destination.
  if (fs::is_directory(to, ec)) return unwritable(make_error_code(std::errc::is_a_directory));
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    // The copy opens the source first: if that is what failed, the source is to blame.
    if (!std::ifstream(from, std::ios::binary).is_open()) return unreadable(ec);
    return unwritable(ec);
  }
  return Answer::null();
}

}  // namespace tessuro::shell
