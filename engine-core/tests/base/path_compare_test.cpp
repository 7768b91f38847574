#include "base/path_compare.hpp"

#include <gtest/gtest.h>

#include <tessuro/path_compare.hpp>

namespace tessuro {
namespace {

TEST(PathCompare, equal_by_components) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"/v/a.mkv", "/v/a.mkv", true},
      {"/v//a.mkv", "/v/a.mkv", true},
      {"/v/a/", "/v/a", true},
      {"//v/a", "/v/a", true},
      {"v//a/", "v/a", true},
      {"/v/./a", "/v/a", true},
      {"./a", "a", false},
      {"./a", "./a", true},
      {"/v/../a", "/a", false},
      {"/V/a", "/v/a", false},
      {"/v", "v", false},
      // On Linux a backslash is part of a name.
      {"/v\\a", "/v/a", false},
      {"/v\\a", "/v\\a", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(paths_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    // The job queue finds a video's job by this key: it must agree with the comparison.
    EXPECT_EQ(path_key(c.a) == path_key(c.b), c.equal) << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace tessuro
