/*
 * Serves the embedded page files under the shell's own scheme. register_page_scheme makes serve
 * the handler for every request of the scheme, and marks the scheme secure and CORS-enabled. serve
 * looks the request URI up in the built-in table and decompresses the entry. finish wraps the
 * bytes in a response that carries the content security policy, no-sniff and no-store headers. An
 * unknown path, or an entry that fails to decode, gets a plain-text 404 with the same headers.
 */
#include "page_scheme.hpp"

#include <libsoup/soup.h>

#include "page_origin.hpp"

namespace tessuro::shell {

namespace {

void finish(WebKitURISchemeRequest* request, std::string body, int status, const char* reason,
            const char* mime) {
  // g_bytes_new copies the body, so the local string may end when finish returns.
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
  webkit_uri_scheme_response_set_content_type(response, mime);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy",
                              std::string(kContentSecurityPolicy).c_str());
  // The headers given here replace the whole set, the content type included.
  soup_message_headers_append(headers, "Content-Type", mime);
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Each of these three objects was created in this function, so its creation reference is dropped
  // once the request is finished.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  const PageFile* file = find_page_file(webkit_uri_scheme_request_get_uri(request));
  std::optional<std::string> bytes;
  if (file != nullptr) bytes = page_file_bytes(*file);
  if (!bytes) {
    finish(request, "Not found", 404, "Not Found", "text/plain; charset=utf-8");
    return;
  }
  // file is non-null here, because bytes is set only after a file was found; the mime view is
  // copied to give the C call a NUL-terminated string.
  finish(request, std::move(*bytes), 200, "OK", std::string(file->mime).c_str());
}

}  // namespace

void register_page_scheme(WebKitWebContext* context) {
  const std::string scheme(kPageScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Secure, so the page counts as a secure context; CORS-enabled, so module scripts load.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace tessuro::shell
