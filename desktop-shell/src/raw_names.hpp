#pragma once
// File names that are not valid UTF-8 cannot cross the bridge as they are: the page gets a
// readable text with U+FFFD in place of each byte that is not UTF-8. The shell remembers which
// real name each such text stood for, so that a path the page sends back (a drop or a chosen
// file handed to `add`) reaches the engine as the real file, which then fails with its own
// clear text rather than "not found". Every name the page is given has a text of its own: two
// names that differ only in such bytes get two texts (the second numbered, "name (2).mp4"), and
// a valid name that holds U+FFFD itself stands for itself, also when a name that is not UTF-8
// reads the same in the same drop or choice, before or after it.
// Main thread only, like the drops, the dialogs and the bridge.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tessuro::shell {

// The text the page gets for `native`; a name that is not UTF-8, or that holds U+FFFD, is
// remembered.
std::string page_text_for_path(const std::string& native);

// The texts for names the page is given together (one drop, one choice), in their order.
std::vector<std::string> page_texts_for_paths(const std::vector<std::string>& natives);

// The real name behind a text that page_text_for_path gave, if it is a remembered one.
std::optional<std::string> path_for_page_text(const std::string& text);

// The `paths` texts of `add` arguments, each replaced by the real name it stands for.
void restore_raw_paths(nlohmann::json& args);

}  // namespace tessuro::shell
