#include "support/http_log.hpp"

#include <algorithm>
#include <cctype>

namespace testing_support {

bool same_header_name(std::string_view a, std::string_view b) {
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

} // namespace testing_support
