#pragma once
// The settings reader's error texts: what a failure found, and where in the file it is, with the
// offending line quoted and marked. Pure functions.

#include <toml++/toml.h>

#include <string>
#include <string_view>
#include <vector>

namespace tessuro {

// A reading or parse error. `region` is where the reader points at; `keys` lead to the value
// and are only shown when there is no region.
struct ConfigFailure {
  std::string message;
  toml::source_region region;
  std::vector<std::string> keys;
};

// True when `r` names a line and column.
bool is_located(const toml::source_region& r);

// What was found, for "invalid type" and "invalid value" texts: the kind and, for strings and
// numbers, the value (a long string cut).
std::string found_text(const toml::node& node);

// The reader's error text: located with the line and carets when the place is known.
std::string describe_failure(std::string_view text, const ConfigFailure& f);

}  // namespace tessuro
