/*
 * Checks how data_dirs picks the config, data and cache folders. A set TESSURO_HOME decides alone,
 * even when empty. Without it, each folder comes from its XDG variable or from a default under
 * HOME. ScopedEnv sets each variable only for its block, so the cases nest without leaking into
 * one another.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tessuro/dirs.hpp>

#include "support/temp_dir.hpp"

namespace tessuro {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;

TEST(DataDirs, tessuro_home_decides_even_when_empty) {
  {
    ScopedEnv home("TESSURO_HOME", "/nowhere/yet");
    const DataDirs d = data_dirs();
    EXPECT_EQ(d.config, "/nowhere/yet/config");
    EXPECT_EQ(d.data, "/nowhere/yet/data");
    EXPECT_EQ(d.cache, "/nowhere/yet/cache");
    // Working out the folders must not create them: the home path is expected to stay absent.
    EXPECT_FALSE(fs::exists("/nowhere/yet"));
  }
  {
    // An empty value still counts as set, so the three names come out relative rather than falling
    // back to the XDG rules.
    ScopedEnv home("TESSURO_HOME", "");
    const DataDirs d = data_dirs();
    EXPECT_EQ(d.config, "config");
    EXPECT_EQ(d.data, "data");
    EXPECT_EQ(d.cache, "cache");
  }
}

TEST(DataDirs, unset_home_uses_the_xdg_folders) {
  // Passing nullptr unsets the variable, which sends the lookup to the XDG variables and HOME.
  ScopedEnv home("TESSURO_HOME", nullptr);
  ScopedEnv user_home("HOME", "/home/u");
  {
    ScopedEnv c("XDG_CONFIG_HOME", nullptr), d("XDG_DATA_HOME", nullptr),
        k("XDG_CACHE_HOME", nullptr);
    const DataDirs dirs = data_dirs();
    EXPECT_EQ(dirs.config, "/home/u/.config/orbelkan/tessuro/config");
    EXPECT_EQ(dirs.data, "/home/u/.local/share/orbelkan/tessuro/data");
    EXPECT_EQ(dirs.cache, "/home/u/.cache/orbelkan/tessuro/cache");
  }
  {
    // Relative XDG values are invalid and ignored.
    ScopedEnv c("XDG_CONFIG_HOME", "/x/conf"), d("XDG_DATA_HOME", "rel"),
        k("XDG_CACHE_HOME", "/x/cache");
    const DataDirs dirs = data_dirs();
    EXPECT_EQ(dirs.config, "/x/conf/orbelkan/tessuro/config");
    // Only data falls back here, because "rel" is relative; the two absolute values are used as
    // given.
    EXPECT_EQ(dirs.data, "/home/u/.local/share/orbelkan/tessuro/data");
    EXPECT_EQ(dirs.cache, "/x/cache/orbelkan/tessuro/cache");
  }
}

TEST(DataDirs, in_home_joins_the_three_names) {
  const DataDirs d = data_dirs_in_home("/h");
  EXPECT_EQ(d.config, "/h/config");
  EXPECT_EQ(d.data, "/h/data");
  EXPECT_EQ(d.cache, "/h/cache");
}

}  // namespace
}  // namespace tessuro
