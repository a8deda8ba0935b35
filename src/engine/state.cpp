/*
 * Writes install status and prepare info as compact JSON objects, built by hand. Each to_json
 * emits its keys in a fixed order. Strings go through append_json_string, which escapes the text
 * after passing it through utf8_lossy. Doubles go through append_json_number, and integer fields
 * are written with std::to_string.
 */
#include "engine/state.hpp"

#include "engine/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace engine {

void append_json_string(std::string &out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    // Error texts from the system follow the locale and need not be UTF-8;
    // the answer must stay JSON whatever bytes they hold.
    for (char c : utf8_lossy(text)) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            if (byte < 0x20) {
                out += "\\u00";
                out.push_back(kHex[byte >> 4]);
                out.push_back(kHex[byte & 0xF]);
            } else {
                out.push_back(c);
            }
        }
    }
    out.push_back('"');
}

// The shortest digits that read back as the same double, placed in plain
// notation for decimal exponents -5..15 and in exponent notation otherwise.
void append_json_number(std::string &out, double value) {
    // JSON has no NaN or infinity, so a speed or eta that is not finite is written as null.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char buffer[64];
    // Scientific format with no precision gives the shortest digits that round-trip: 1234.5
    // becomes "1.2345e+03". Zero gives "0e+00", which leads to "0.0" below.
    auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    if (text.front() == '-') {
        out.push_back('-');
        text.remove_prefix(1);
    }
    // Splits the text into a digit string and an exponent; "1.2345e+03" gives digits "12345" and
    // exponent 3.
    const auto e = text.find('e');
    std::string digits;
    for (char c : text.substr(0, e))
        if (c != '.')
            digits.push_back(c);
    const int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());

    if (exponent >= -5 && exponent <= 15) {
        // For 0.00012 ("1.2e-04", exponent -4), this writes "0.", then three zeros, then "12",
        // giving "0.00012".
        if (exponent < 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += digits;
        } else {
            const auto int_digits = static_cast<std::size_t>(exponent) + 1;
            // For 100 ("1e+02"), int_digits is 3 and the digit string is "1", so it is padded to
            // "100" and given ".0".
            if (digits.size() <= int_digits) {
                out += digits;
                out.append(int_digits - digits.size(), '0');
                out += ".0";
            } else {
                // For 1234.5, the first four digits come before the point and "5" after it, giving
                // "1234.5".
                out.append(digits, 0, int_digits);
                out.push_back('.');
                out.append(digits, int_digits);
            }
        }
        return;
    }
    // Values outside the plain range keep one digit before the point: 1e20 gives "1e+20", and
    // 1.5e-7 gives "1.5e-7", with no zero padding on the exponent.
    out.push_back(digits[0]);
    if (digits.size() > 1) {
        out.push_back('.');
        out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    out += std::to_string(std::abs(exponent));
}

namespace {

void append_key(std::string &out, std::string_view key) {
    append_json_string(out, key);
    out.push_back(':');
}

} // namespace

// done and total are written as plain integers, while speed and eta may be fractional or null.
std::string to_json(const InstallStatus &status) {
    std::string out = "{";
    append_key(out, "phase");
    append_json_string(out, status.phase);
    out += ",";
    append_key(out, "done");
    out += std::to_string(status.done);
    out += ",";
    append_key(out, "total");
    out += std::to_string(status.total);
    out += ",";
    append_key(out, "speed");
    append_json_number(out, status.speed);
    out += ",";
    append_key(out, "eta");
    append_json_number(out, status.eta);
    out += ",";
    append_key(out, "code");
    append_json_string(out, status.code);
    out += ",";
    append_key(out, "detail");
    append_json_string(out, status.detail);
    out += "}";
    return out;
}

std::string to_json(const PrepareInfo &info) {
    std::string out = "{";
    append_key(out, "version");
    append_json_string(out, info.version);
    out += ",";
    append_key(out, "size");
    out += std::to_string(info.size);
    out += ",";
    append_key(out, "arch");
    append_json_string(out, info.arch);
    out += "}";
    return out;
}

} // namespace engine
