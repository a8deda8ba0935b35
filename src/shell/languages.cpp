/*
 * Converts locale names into web language tags. Null entries are skipped, the codeset or modifier
 * is cut, "C" and "POSIX" are dropped, underscores become hyphens, and a tag seen before keeps its
 * first position.
 */
#include "shell/languages.hpp"

#include <algorithm>
#include <string_view>

namespace shell {

std::vector<std::string> web_languages(std::span<const char *const> locale_names) {
    std::vector<std::string> tags;
    for (const char *name : locale_names) {
        if (!name)
            continue;
        std::string_view text(name);
        // Cuts at the first '.' or '@': "sr_RS@latin" becomes "sr_RS".
        text = text.substr(0, text.find_first_of(".@"));
        if (text.empty() || text == "C" || text == "POSIX")
            continue;
        std::string tag(text);
        std::replace(tag.begin(), tag.end(), '_', '-');
        // Linear search, so each tag appears once, at its first position.
        if (std::find(tags.begin(), tags.end(), tag) == tags.end())
            tags.push_back(std::move(tag));
    }
    return tags;
}

} // namespace shell
