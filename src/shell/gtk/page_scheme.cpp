/*
 * Serves the embedded web files on the page scheme and tells the application's own addresses from
 * any others. register_page_scheme hands the AppContext to WebKit as the handler's data.
 * on_request asks assets::serve for the path and answers either the served body, with its MIME
 * type and optional policy header, or a plain 404. page_address and is_local_address share the
 * origin-plus-slash prefix, so an address that page_address builds from a relative name counts as
 * local.
 */
#include "shell/gtk/page_scheme.hpp"

#include "assets/serving.hpp"

#include <libsoup/soup.h>

namespace shell::gtk {
namespace {

// Takes no ownership of body: the memory stream holds its own reference, and each caller releases
// its reference after this returns. The response length is the byte count of body.
void finish(WebKitURISchemeRequest *request, GBytes *body, const char *content_type, guint status,
            const char *policy) {
    GInputStream *stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse *response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
    webkit_uri_scheme_response_set_status(response, status, nullptr);
    webkit_uri_scheme_response_set_content_type(response, content_type);
    SoupMessageHeaders *headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (policy)
        soup_message_headers_append(headers, "Content-Security-Policy", policy);
    // Takes the headers over.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    // WebKit keeps the response for the request, so both local references can be dropped here.
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

void on_request(WebKitURISchemeRequest *request, gpointer data) {
    const auto &context = *static_cast<const AppContext *>(data);
    const char *path = webkit_uri_scheme_request_get_path(request);
    std::optional<assets::ServedFile> served;
    // A null path is passed on as the empty path, and a context without assets always answers 404.
    if (context.assets)
        served = assets::serve(*context.assets, context.content_security_policy, path ? path : "");
    if (!served) {
        static constexpr char kNotFound[] = "not found";
        // Static bytes need no free function. The length leaves out the terminating zero, so the
        // body is exactly "not found".
        GBytes *body = g_bytes_new_static(kNotFound, sizeof kNotFound - 1);
        finish(request, body, "text/plain", 404, nullptr);
        g_bytes_unref(body);
        return;
    }
    // The served body moves to the heap, and GBytes wraps it without copying. It is deleted by the
    // free function when the last reference, possibly held by WebKit, goes.
    auto *bytes = new assets::Bytes(std::move(served->body));
    GBytes *body = g_bytes_new_with_free_func(
        bytes->data(), bytes->size(), [](gpointer p) { delete static_cast<assets::Bytes *>(p); },
        bytes);
    // Builds a terminated string for the C call below.
    std::string content_type(served->mime_type);
    finish(request, body, content_type.c_str(), 200,
           served->content_security_policy ? served->content_security_policy->c_str() : nullptr);
    g_bytes_unref(body);
}

} // namespace

void register_page_scheme(WebKitWebContext *web_context, const AppContext &context) {
    // WebKit takes the scheme as a C string. The context goes in as gpointer, hence the
    // const_cast, and on_request reads it as const only.
    std::string scheme(kPageScheme);
    webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), on_request,
                                           const_cast<AppContext *>(&context), nullptr);
    // Secure and CORS-enabled, so that module scripts load and 'self' matches.
    WebKitSecurityManager *security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

std::string page_address(std::string_view url) {
    if (url.find("://") != std::string_view::npos)
        return std::string(url);
    while (!url.empty() && url.front() == '/')
        url.remove_prefix(1);
    return std::string(kPageOrigin) + "/" + std::string(url);
}

bool is_local_address(std::string_view address) {
    std::string prefix = std::string(kPageOrigin) + "/";
    return address.starts_with(prefix);
}

} // namespace shell::gtk
