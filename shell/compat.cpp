// The version-dependent WebKitGTK calls.
#include "shell/compat.hpp"

#include <libsoup/soup.h>

#include <utility>

#include "core/text/utf8.hpp"

namespace quarvel::shell::compat {

void call_page_function(WebKitWebView* view, std::string_view function, std::string_view name,
                        std::string_view payload) {
  // function becomes part of the script text, so it must be a function's name and not data: "f"
  // gives "f(name, payload);". The two names in the call are the keys of the dictionary built
  // below and must stay the same as those.
  std::string body = std::string(function) + "(name, payload);";
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  // GVariant strings must be UTF-8; the JSON writer's always are, anything else is mended.
  std::string n = text::to_utf8_lossy(name);
  std::string p = text::to_utf8_lossy(payload);
  g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(n.c_str()));
  g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(p.c_str()));
  // The length -1 means body ends at its NUL. The call takes over the floating variant from the
  // builder, so nothing is released here. With no callback given, an exception in the page
  // function goes unnoticed by the caller.
  webkit_web_view_call_async_javascript_function(view, body.c_str(), -1,
                                                 g_variant_builder_end(&args), nullptr, nullptr,
                                                 nullptr, nullptr, nullptr);
}

void finish_scheme_request(WebKitURISchemeRequest* request, std::string body,
                           std::string_view content_type, std::string_view policy) {
  // The body moves to the heap because the stream may be read after this function returns. The
  // bytes object points at it without copying and deletes it when the last reference goes.
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  gsize size = g_bytes_get_size(bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  // The stream holds its own reference to the bytes, so this one can go; the size was read while
  // it was still held.
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  std::string type(content_type);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  std::string csp(policy);
  soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void refuse_scheme_request(WebKitURISchemeRequest* request, std::string_view why) {
  std::string text(why);
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  // WebKit keeps a copy of the error, so this one is still ours to free.
  g_error_free(error);
}

}  // namespace quarvel::shell::compat
