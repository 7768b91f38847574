/*
 * Checks body_for_server, which prepares a notification body for the server, and
 * server_reads_markup, which decides from the server's capability list whether markup escaping
 * applies. With markup, the XML special characters become entities; without it, the text passes
 * through. In both modes, bidirectional embedding, override and isolate controls are written out
 * as visible [U+XXXX] text.
 */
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
  // An empty body stays empty, and a body with nothing to escape is unchanged even when markup is
  // on.
  const Case cases[] = {
      {"Tom & Jerry <1>.mp4", true, "Tom &amp; Jerry &lt;1&gt;.mp4"},
      {"Tom & Jerry <1>.mp4", false, "Tom & Jerry <1>.mp4"},
      {"it's \"quoted\".mkv", true, "it&apos;s &quot;quoted&quot;.mkv"},
      {"plain.mp4", true, "plain.mp4"},
      {"", true, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(body_for_server(c.body, c.markup), c.sent) << c.body;
}

// Embeddings, overrides and isolates show as their code points, as on the page; the plain marks
// (LRM, RLM, ALM) stay as they are.
TEST(NotificationText, direction_controls_show_as_their_code_points) {
  struct Case {
    const char* body;
    bool markup;
    const char* sent;
  };
  // The last two cases hold characters that must not be replaced: the plain direction marks, a
  // paragraph separator, and the code points on either side of the isolate range.
  const Case cases[] = {
      {"holiday\u202Egnp.exe.mp4", false, "holiday[U+202E]gnp.exe.mp4"},
      {"holiday\u202Egnp.exe.mp4", true, "holiday[U+202E]gnp.exe.mp4"},
      {"\u202A\u202B\u202C\u202D.mkv", false, "[U+202A][U+202B][U+202C][U+202D].mkv"},
      {"\u2066a\u2067b\u2068c\u2069 & d.mp4", true,
       "[U+2066]a[U+2067]b[U+2068]c[U+2069] &amp; d.mp4"},
      {"\u05E9\u05DC\u05D5\u05DD\u200F.mp4", false, "\u05E9\u05DC\u05D5\u05DD\u200F.mp4"},
      {"a\u200Eb\u061Cc\u2029\u2065\u206A.mp4", false, "a\u200Eb\u061Cc\u2029\u2065\u206A.mp4"},
  };
  for (const Case& c : cases) EXPECT_EQ(body_for_server(c.body, c.markup), c.sent) << c.sent;
}

TEST(NotificationText, markup_is_read_only_when_the_server_lists_it) {
  // Only the body-markup capability counts; body-hyperlinks alone does not, and an empty list
  // means plain text.
  EXPECT_TRUE(server_reads_markup({"actions", "body", "body-markup"}));
  EXPECT_FALSE(server_reads_markup({"actions", "body", "body-hyperlinks"}));
  EXPECT_FALSE(server_reads_markup({}));
}

}  // namespace
}  // namespace tessuro::shell
