// The WebKitGTK and GTK calls whose form differs between versions, in one place.
//
// The shell needs WebKitGTK 2.40 or later (Debian 12 has 2.50): the script message handler with
// reply and call_async_javascript_function came with 2.40.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#if !WEBKIT_CHECK_VERSION(2, 40, 0)
#error "the shell needs WebKitGTK 2.40 or later"
#endif

namespace quarvel::shell::compat {

// Calls the page function `function(name, payload)` of the main world with both values as
// arguments (never as script text).
void call_page_function(WebKitWebView* view, std::string_view function, std::string_view name,
                        std::string_view payload);

// Answers a request of the app scheme with status 200, the content type, the policy header and
// the body (moved into the response).
void finish_scheme_request(WebKitURISchemeRequest* request, std::string body,
                           std::string_view content_type, std::string_view policy);

// Refuses a request of the app scheme.
void refuse_scheme_request(WebKitURISchemeRequest* request, std::string_view why);

}  // namespace quarvel::shell::compat
