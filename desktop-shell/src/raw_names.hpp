#pragma once
// File names that are not valid UTF-8 cannot cross the bridge as they are: the page gets a
// text with U+FFFD in their place. The shell remembers which real name each such text stood
// for, so that a path the page sends back (a drop or a chosen file handed to `add`) reaches the
// engine as the real file, which then fails with its own clear text rather than "not found".
// Main thread only, like the drops, the dialogs and the bridge.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace tessuro::shell {

// The text the page gets for `native`; a name that is not UTF-8 is remembered.
std::string page_text_for_path(const std::string& native);

// The real name behind a text that page_text_for_path gave, if it stood for one.
std::optional<std::string> path_for_page_text(const std::string& text);

// The `paths` texts of `add` arguments, each replaced by the real name it stands for.
void restore_raw_paths(nlohmann::json& args);

}  // namespace tessuro::shell
