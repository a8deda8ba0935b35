/*
 * Parses a semantic version text into shell::SemVer, or gives a readable reason. parse_semver
 * takes the build part off after the first '+', then the pre-release part after the first '-', and
 * checks each with check_identifiers. It then reads the remaining three numbers with read_number.
 * Every error is prefixed with the whole input text.
 */
#include "config/semver.hpp"

#include <charconv>

namespace config {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_identifier_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A decimal number without a leading zero ("0" itself is fine).
std::expected<std::uint64_t, std::string> read_number(std::string_view part,
                                                      std::string_view what) {
    if (part.empty()) {
        return std::unexpected(std::string(what) + " is empty");
    }
    for (const char c : part) {
        if (!is_digit(c)) {
            return std::unexpected(std::string(what) + " is not a decimal number");
        }
    }
    // "0" passes, while "07" fails.
    if (part.size() > 1 && part.front() == '0') {
        return std::unexpected(std::string(what) + " has a leading zero");
    }
    std::uint64_t value = 0;
    // The digit and leading-zero checks come first, so from_chars can fail here only by overflow:
    // "18446744073709551616" is too large.
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (error != std::errc() || end != part.data() + part.size()) {
        return std::unexpected(std::string(what) + " is too large");
    }
    return value;
}

// Dot-separated, non-empty identifiers of [0-9A-Za-z-]; numeric pre-release
// identifiers carry no leading zero.
std::expected<void, std::string> check_identifiers(std::string_view part, std::string_view what,
                                                   bool numeric_rule) {
    // "rc.1" passes, and "rc..1" or "rc." fails with an empty identifier. "01" fails only in the
    // pre-release part, because the build part is checked with numeric_rule false.
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = part.find('.', start);
        const std::string_view identifier =
            part.substr(start, dot == std::string_view::npos ? part.npos : dot - start);
        if (identifier.empty()) {
            return std::unexpected(std::string(what) + " has an empty identifier");
        }
        bool numeric = true;
        for (const char c : identifier) {
            if (!is_identifier_char(c)) {
                return std::unexpected(std::string(what) + " has an invalid character");
            }
            numeric = numeric && is_digit(c);
        }
        if (numeric_rule && numeric && identifier.size() > 1 && identifier.front() == '0') {
            return std::unexpected(std::string(what) + " has a number with a leading zero");
        }
        if (dot == std::string_view::npos) {
            return {};
        }
        start = dot + 1;
    }
}

} // namespace

std::expected<shell::SemVer, std::string> parse_semver(std::string_view text) {
    const auto fail = [text](const std::string &why) {
        return std::unexpected("invalid version \"" + std::string(text) + "\": " + why);
    };
    shell::SemVer version;
    std::string_view rest = text;
    // The build part is removed first because it may hold '-', as in "1.0.0+x-y", which splitting
    // on '-' first would misread. A second '+' stays in the build part and fails as an invalid
    // character.
    if (const std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
        const std::string_view build = rest.substr(plus + 1);
        if (auto checked = check_identifiers(build, "build part", false); !checked) {
            return fail(checked.error());
        }
        version.build = build;
        rest = rest.substr(0, plus);
    }
    // Later dashes belong to the pre-release part: "1.0.0-rc-1" has pre-release "rc-1".
    if (const std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
        const std::string_view pre = rest.substr(dash + 1);
        if (auto checked = check_identifiers(pre, "pre-release part", true); !checked) {
            return fail(checked.error());
        }
        version.pre = pre;
        rest = rest.substr(0, dash);
    }
    const std::size_t first = rest.find('.');
    const std::size_t second = first == std::string_view::npos ? first : rest.find('.', first + 1);
    if (second == std::string_view::npos || rest.find('.', second + 1) != std::string_view::npos) {
        return fail("expected major.minor.patch");
    }
    auto major = read_number(rest.substr(0, first), "major");
    auto minor = read_number(rest.substr(first + 1, second - first - 1), "minor");
    auto patch = read_number(rest.substr(second + 1), "patch");
    // The numbers are checked as major, minor, patch, and only the first error is reported.
    for (const auto *number : {&major, &minor, &patch}) {
        if (!*number) {
            return fail(number->error());
        }
    }
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

} // namespace config
