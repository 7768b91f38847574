#pragma once
// The pieces of TOML text our own files are written with (the settings file and the
// credentials file keep fixed layouts, so toml++'s sorting writer is not used). Pure functions.

#include <string>
#include <string_view>

namespace tessuro {

// A TOML basic string in double quotes: backspace, tab, line feed, form feed, carriage return,
// quotation mark and backslash as their short escapes, every other control character as \uXXXX.
// With `multiline`, three quotes open it on a line of their own and line feeds stay real.
void append_toml_basic_string(std::string& out, std::string_view text, bool multiline = false);

// A value string in the style the settings file keeps: a literal string (single quotes, three when
// it holds one, on lines of its own when it holds a line feed) for text with a backslash and no
// other control character than tab and line feed, such as a Windows path; a basic string
// otherwise.
std::string toml_string(std::string_view s);

// True when the key can be written bare (A-Z, a-z, 0-9, "_" and "-"; not empty).
bool is_toml_bare_key(std::string_view key);

}  // namespace tessuro
