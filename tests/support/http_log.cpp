/*
 * Turns a received request head into a LoggedRequest and compares header names without regard to
 * ASCII case. parse_request_head splits the request line on its first two spaces and each
 * following line at its first colon. LoggedRequest::header then searches the parsed headers in the
 * order they arrived.
 */
#include "support/http_log.hpp"

#include <algorithm>
#include <cctype>

namespace testing_support {

bool same_header_name(std::string_view a, std::string_view b) {
    // The size check comes first so that std::equal never reads past b. Each char is cast to
    // unsigned char so that tolower gets a valid argument.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::optional<std::string> LoggedRequest::header(std::string_view name) const {
    for (const Header &h : headers)
        if (same_header_name(h.name, name))
            return h.value;
    return std::nullopt;
}

LoggedRequest parse_request_head(std::string_view head) {
    LoggedRequest request;
    std::size_t line_end = head.find("\r\n");
    const std::string_view first = head.substr(0, line_end);
    const std::size_t a = first.find(' ');
    // "GET /a?b HTTP/1.1" gives method "GET", target "/a?b" and path "/a". A line without a space
    // becomes the method, with an empty target.
    const std::size_t b = first.find(' ', a == std::string_view::npos ? a : a + 1);
    request.method = std::string(first.substr(0, a));
    if (a != std::string_view::npos)
        request.target = std::string(
            first.substr(a + 1, b == std::string_view::npos ? std::string_view::npos : b - a - 1));
    request.path = request.target.substr(0, request.target.find('?'));
    while (line_end != std::string_view::npos) {
        const std::size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        const std::string_view line = head.substr(start, line_end - start);
        const std::size_t colon = line.find(':');
        // Lines without a colon are skipped. Leading spaces and tabs are trimmed from values, but
        // trailing ones are kept.
        if (colon == std::string_view::npos)
            continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        request.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
    }
    return request;
}

} // namespace testing_support
