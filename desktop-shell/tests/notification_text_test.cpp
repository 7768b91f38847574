#include "notification_text.hpp"

#include <gtest/gtest.h>

namespace tessuro::shell {
namespace {

TEST(NotificationText, body_is_escaped_only_for_servers_that_read_markup) {
  struct Case {
    const char* body;
    bool markup;
    const char* sent;
  };
  const Case cases[] = {
      {"Tom & Jerry <1>.mp4", true, "Tom &amp; Jerry &lt;1&gt;.mp4"},
      {"Tom & Jerry <1>.mp4", false, "Tom & Jerry <1>.mp4"},
      {"it's \"quoted\".mkv", true, "it&apos;s &quot;quoted&quot;.mkv"},
      {"plain.mp4", true, "plain.mp4"},
      {"", true, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(body_for_server(c.body, c.markup), c.sent) << c.body;
}

TEST(NotificationText, markup_is_read_only_when_the_server_lists_it) {
  EXPECT_TRUE(server_reads_markup({"actions", "body", "body-markup"}));
  EXPECT_FALSE(server_reads_markup({"actions", "body", "body-hyperlinks"}));
  EXPECT_FALSE(server_reads_markup({}));
}

}  // namespace
}  // namespace tessuro::shell
