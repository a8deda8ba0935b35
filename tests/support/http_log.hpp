// What the loopback servers and the proxy record of each request they receive.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

struct Header {
    std::string name;
    std::string value;
};

// Header names compare without regard to case.
bool same_header_name(std::string_view a, std::string_view b);

struct LoggedRequest {
    std::string method;
    std::string target; // as on the request line: "/a?b", "host:443", "http://host/a"
    std::string path;   // the target without its query
    std::vector<Header> headers;

    // The first header of that name (any case); nullopt when there is none.
    std::optional<std::string> header(std::string_view name) const;
};

// A request head as received, without its closing empty line.
LoggedRequest parse_request_head(std::string_view head);

} // namespace testing_support
