#include "engine/manifest.hpp"

#include "engine/yaml_events.hpp"

#include <array>
#include <cstdint>
#include <utility>

namespace engine {
namespace {

using yaml::Event;
using yaml::EventKind;
using yaml::Mark;
using yaml::ScalarStyle;
using yaml::Tag;

template <class T> using Read = std::expected<T, std::string>;
using Next = Read<std::size_t>;

constexpr std::string_view kMoreThanOneDocument =
    "deserializing from YAML containing more than one document is not supported";

// What aliases may copy beyond the document itself: a document without
// aliases never needs any, and a small one may reuse a few nodes freely.
constexpr std::size_t kAliasSlack = std::size_t{1} << 20;

bool is_null_word(std::string_view text) {
    return text == "~" || text == "null" || text == "Null" || text == "NULL";
}

std::optional<bool> bool_word(std::string_view text) {
    if (text == "true" || text == "True" || text == "TRUE")
        return true;
    if (text == "false" || text == "False" || text == "FALSE")
        return false;
    return std::nullopt;
}

enum class Digits { ok, malformed, overflow };

// An unsigned integer without a sign: 0x, 0o or 0b digits, or decimal digits
// without a superfluous leading zero.
Digits unsigned_digits(std::string_view text, std::uint64_t &value) {
    unsigned base = 10;
    if (text.starts_with("0x"))
        base = 16;
    else if (text.starts_with("0o"))
        base = 8;
    else if (text.starts_with("0b"))
        base = 2;
    if (base != 10)
        text.remove_prefix(2);
    else if (text.size() > 1 && text[0] == '0')
        return Digits::malformed;
    if (text.empty())
        return Digits::malformed;
    bool overflow = false;
    value = 0;
    for (char c : text) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return Digits::malformed;
        if (digit >= base)
            return Digits::malformed;
        if (value > (UINT64_MAX - digit) / base)
            overflow = true;
        else
            value = value * base + digit;
    }
    return overflow ? Digits::overflow : Digits::ok;
}

// The `size` rule: one optional "+", then an unsigned integer.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
    if (text.starts_with('+'))
        text.remove_prefix(1);
    std::uint64_t value = 0;
    if (unsigned_digits(text, value) != Digits::ok)
        return std::nullopt;
    return value;
}

// A signed integer for describing a found value: one optional sign, then the
// unsigned rule. `value` receives the decimal text.
Digits signed_integer(std::string_view text, std::string &value) {
    bool negative = false;
    if (text.starts_with('+') || text.starts_with('-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    std::uint64_t magnitude = 0;
    const Digits digits = unsigned_digits(text, magnitude);
    if (digits == Digits::ok)
        value = (negative ? "-" : "") + std::to_string(magnitude);
    return digits;
}

// A floating-point text: an optional sign, then digits with an optional
// point and exponent, or one of the infinity and not-a-number words.
bool is_float(std::string_view text, bool require_point) {
    std::string_view body = text;
    if (body.starts_with('+') || body.starts_with('-'))
        body.remove_prefix(1);
    if (body == ".inf" || body == ".Inf" || body == ".INF")
        return true;
    if (body.size() == text.size() && (body == ".nan" || body == ".NaN" || body == ".NAN"))
        return true;
    std::size_t i = 0;
    std::size_t mantissa_digits = 0;
    auto digit = [&](std::size_t k) { return k < body.size() && body[k] >= '0' && body[k] <= '9'; };
    for (; digit(i); ++i)
        ++mantissa_digits;
    const bool point = i < body.size() && body[i] == '.';
    if (point)
        for (++i; digit(i); ++i)
            ++mantissa_digits;
    if (mantissa_digits == 0)
        return false;
    const bool exponent = i < body.size() && (body[i] == 'e' || body[i] == 'E');
    if (exponent) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-'))
            ++i;
        if (!digit(i))
            return false;
        while (digit(i))
            ++i;
    }
    return i == body.size() && (point || exponent || !require_point);
}

std::string quoted(std::string_view text) {
    constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (byte < 0x20 || byte == 0x7F) {
                out += "\\u{";
                out += kHex[byte >> 4];
                out += kHex[byte & 0xF];
                out += '}';
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

std::string string_found(std::string_view text) {
    return "string " + quoted(text);
}

// An untagged plain scalar resolves to null, a boolean, an integer, a float
// or else a string.
std::string plain_found(std::string_view text) {
    if (text.empty() || is_null_word(text))
        return "unit value";
    if (const auto b = bool_word(text))
        return *b ? "boolean true" : "boolean false";
    std::string integer;
    const Digits digits = signed_integer(text, integer);
    if (digits == Digits::ok)
        return "integer " + integer;
    // A decimal too long for 64 bits still reads as a number.
    if (is_float(text, digits != Digits::overflow))
        return "float " + std::string(text);
    return string_found(text);
}

// One step of the path to the value being read; the root is nullptr.
struct Path {
    const Path *parent = nullptr;
    std::string_view key;
    std::size_t index = 0;
    bool is_index = false;
};

std::string render(const Path *path) {
    std::vector<const Path *> steps;
    for (; path; path = path->parent)
        steps.push_back(path);
    std::string out;
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
        if ((*it)->is_index) {
            out += '[';
            out += std::to_string((*it)->index);
            out += ']';
        } else {
            if (!out.empty())
                out += '.';
            out += (*it)->key;
        }
    }
    return out;
}

std::string message(const Path *path, std::string_view text, Mark mark) {
    std::string out = render(path);
    if (!out.empty())
        out += ": ";
    out += text;
    out += yaml::position_suffix(mark);
    return out;
}

std::unexpected<std::string> fail(const Path *path, std::string_view text, Mark mark) {
    return std::unexpected(message(path, text, mark));
}

std::unexpected<std::string> missing_field(const Path *path, std::string_view key, Mark mark) {
    return fail(path, "missing field `" + std::string(key) + "`", mark);
}

bool is_empty_plain(const Event &event) {
    return event.kind == EventKind::scalar && event.style == ScalarStyle::plain && event.size == 0;
}

enum class NullForm { yes, no, mismatch };

NullForm null_form(const Event &event, std::string_view text) {
    if (event.kind != EventKind::scalar || event.style != ScalarStyle::plain)
        return NullForm::no;
    if (event.tag == Tag::none)
        return text.empty() || is_null_word(text) ? NullForm::yes : NullForm::no;
    if (event.tag == Tag::null)
        return is_null_word(text) ? NullForm::yes : NullForm::mismatch;
    return NullForm::no;
}

constexpr std::array<std::string_view, 5> kManifestFields = {"version", "files", "packages", "path",
                                                             "sha512"};

class Reader {
  public:
    explicit Reader(const yaml::Document &doc)
        : doc_(doc), alias_budget_(doc.events.size() + doc.scalars.size() + kAliasSlack) {}

    Read<Manifest> manifest() {
        const Event &first = doc_.events.front();
        if (first.kind == EventKind::end)
            return missing_field(nullptr, "version", first.mark);
        Manifest out;
        const auto after = record(0, nullptr, "struct Manifest", kManifestFields, 0,
                                  [&](std::size_t field, std::size_t at, const Path *path) -> Next {
                                      switch (field) {
                                      case 0:
                                          return text(at, path, out.version);
                                      case 1:
                                          return files(at, path, out.files);
                                      case 2:
                                          return packages(at, path, out.packages);
                                      case 3:
                                          return optional_text(at, path, out.path);
                                      default:
                                          return optional_text(at, path, out.sha512);
                                      }
                                  });
        if (!after)
            return std::unexpected(after.error());
        if (event(*after).kind == EventKind::problem)
            return std::unexpected(doc_.problem);
        switch (doc_.after) {
        case yaml::After::nothing:
            return out;
        case yaml::After::document:
            return std::unexpected(std::string(kMoreThanOneDocument));
        default:
            return std::unexpected(doc_.problem);
        }
    }

  private:
    const Event &event(std::size_t at) const { return doc_.events[at]; }
    std::string_view value_of(const Event &e) const { return doc_.value(e); }

    std::string found(const Event &e, std::string_view expected) const {
        std::string out;
        switch (e.kind) {
        case EventKind::sequence_start:
            out = "sequence";
            break;
        case EventKind::mapping_start:
            out = "map";
            break;
        case EventKind::scalar:
            return scalar_found(e, expected);
        default:
            out = "end of document";
        }
        return "invalid type: " + out + ", expected " + std::string(expected);
    }

    // A tagged scalar resolves by its tag, and a text that does not fit the
    // tag is an invalid value whatever was expected.
    std::string scalar_found(const Event &e, std::string_view expected) const {
        const std::string_view text = value_of(e);
        auto invalid = [&](std::string_view tag_expectation) {
            return "invalid value: " + string_found(text) + ", expected " +
                   std::string(tag_expectation);
        };
        std::string kind;
        switch (e.tag) {
        case Tag::null:
            if (!is_null_word(text))
                return invalid("null");
            kind = "unit value";
            break;
        case Tag::boolean: {
            const auto b = bool_word(text);
            if (!b)
                return invalid("a boolean");
            kind = *b ? "boolean true" : "boolean false";
            break;
        }
        case Tag::integer: {
            std::string integer;
            if (signed_integer(text, integer) != Digits::ok)
                return invalid("an integer");
            kind = "integer " + integer;
            break;
        }
        case Tag::floating: {
            if (!is_float(text, false))
                return invalid("a float");
            kind = "float " + std::string(text);
            break;
        }
        case Tag::other:
            kind = string_found(text);
            break;
        case Tag::none:
            kind = e.style == ScalarStyle::plain ? plain_found(text) : string_found(text);
            break;
        }
        return "invalid type: " + kind + ", expected " + std::string(expected);
    }

    std::unexpected<std::string> wrong_kind(const Event &e, std::string_view expected,
                                            const Path *path) const {
        return fail(path, found(e, expected), e.mark);
    }

    std::unexpected<std::string> problem() const { return std::unexpected(doc_.problem); }

    // The node that the place `at` holds: the anchored node for an alias.
    // Following an alias spends the budget by all that the node could copy,
    // so that aliases of aliases cannot multiply the work or the result.
    Next node_at(std::size_t at, const Path *path) {
        const Event &e = event(at);
        if (e.kind == EventKind::problem)
            return problem();
        if (e.kind != EventKind::alias)
            return at;
        const std::size_t target = e.first;
        const Event &t = event(target);
        std::size_t cost = 1 + t.size;
        if (t.kind == EventKind::sequence_start || t.kind == EventKind::mapping_start)
            cost = (t.first - target + 1) + (event(t.first).size - t.size);
        if (cost > alias_budget_)
            return fail(path, "aliases repeat too much of the document", e.mark);
        alias_budget_ -= cost;
        return target;
    }

    // The place after the value at `at`, without looking into it or
    // following an alias.
    Next skip(std::size_t at) const {
        const Event &e = event(at);
        switch (e.kind) {
        case EventKind::problem:
            return problem();
        case EventKind::scalar:
        case EventKind::alias:
            return at + 1;
        case EventKind::sequence_start:
        case EventKind::mapping_start:
            if (event(e.first).kind == EventKind::problem)
                return problem();
            return e.first + 1;
        default:
            return at;
        }
    }

    // Reads the value at `at` with `read_node`, which gets the node (through
    // an alias, the anchored one) and answers the place after that node.
    template <class ReadNode> Next value(std::size_t at, const Path *path, ReadNode &&read_node) {
        const auto node = node_at(at, path);
        if (!node)
            return std::unexpected(node.error());
        const auto after = read_node(*node);
        if (!after)
            return after;
        return *node != at ? at + 1 : *after;
    }

    Next text(std::size_t at, const Path *path, std::string &out) {
        return value(at, path, [&](std::size_t node) -> Next {
            const Event &e = event(node);
            if (e.kind != EventKind::scalar)
                return wrong_kind(e, "a string", path);
            out.assign(value_of(e));
            return node + 1;
        });
    }

    Next optional_text(std::size_t at, const Path *path, std::optional<std::string> &out) {
        return value(at, path, [&](std::size_t node) -> Next {
            const Event &e = event(node);
            switch (null_form(e, value_of(e))) {
            case NullForm::yes:
                out.reset();
                return node + 1;
            case NullForm::mismatch:
                return wrong_kind(e, "a string", path);
            case NullForm::no:
                break;
            }
            if (e.kind != EventKind::scalar)
                return wrong_kind(e, "a string", path);
            out.emplace(value_of(e));
            return node + 1;
        });
    }

    Next optional_u64(std::size_t at, const Path *path, std::optional<std::uint64_t> &out) {
        return value(at, path, [&](std::size_t node) -> Next {
            const Event &e = event(node);
            const std::string_view text = value_of(e);
            switch (null_form(e, text)) {
            case NullForm::yes:
                out.reset();
                return node + 1;
            case NullForm::mismatch:
                return wrong_kind(e, "u64", path);
            case NullForm::no:
                break;
            }
            const bool readable = e.kind == EventKind::scalar &&
                                  (e.style == ScalarStyle::plain ||
                                   (e.style == ScalarStyle::literal && e.tag == Tag::integer));
            const auto number = readable ? parse_u64(text) : std::nullopt;
            if (!number)
                return wrong_kind(e, "u64", path);
            out = *number;
            return node + 1;
        });
    }

    // A mapping read field by field: `read_field(field, at, path)` reads the
    // value of a known key; unknown keys are skipped and may repeat.
    template <std::size_t N, class ReadField>
    Next record(std::size_t at, const Path *path, std::string_view expectation,
                const std::array<std::string_view, N> &fields, std::size_t required,
                ReadField &&read_field) {
        return value(at, path, [&](std::size_t node) -> Next {
            const Event &mapping = event(node);
            if (is_empty_plain(mapping))
                return missing_field(path, fields[required], mapping.mark);
            if (mapping.kind != EventKind::mapping_start)
                return wrong_kind(mapping, expectation, path);
            std::array<bool, N> seen{};
            std::size_t i = node + 1;
            for (;;) {
                const Event &place = event(i);
                if (place.kind == EventKind::problem)
                    return problem();
                if (place.kind == EventKind::mapping_end)
                    break;
                const auto key_node = node_at(i, path);
                if (!key_node)
                    return std::unexpected(key_node.error());
                const Event &key = event(*key_node);
                if (key.kind != EventKind::scalar)
                    return wrong_kind(key, "field identifier", path);
                const std::string_view name = value_of(key);
                ++i;
                std::size_t field = 0;
                while (field < N && fields[field] != name)
                    ++field;
                if (field == N) {
                    const auto next = skip(i);
                    if (!next)
                        return next;
                    i = *next;
                    continue;
                }
                if (seen[field])
                    return fail(path, "duplicate field `" + std::string(name) + "`", mapping.mark);
                seen[field] = true;
                const Path step{path, fields[field]};
                const auto next = read_field(field, i, &step);
                if (!next)
                    return next;
                i = *next;
            }
            if (!seen[required])
                return missing_field(path, fields[required], mapping.mark);
            return i + 1;
        });
    }

    // `FileEntry` and `PackageEntry`: one required text, then the same two
    // optional fields.
    Next entry(std::size_t at, const Path *path, std::string_view required,
               std::string_view expectation, std::string &primary,
               std::optional<std::string> &sha512, std::optional<std::uint64_t> &size) {
        const std::array<std::string_view, 3> fields = {required, "sha512", "size"};
        return record(at, path, expectation, fields, 0,
                      [&](std::size_t field, std::size_t place, const Path *step) -> Next {
                          if (field == 0)
                              return text(place, step, primary);
                          if (field == 1)
                              return optional_text(place, step, sha512);
                          return optional_u64(place, step, size);
                      });
    }

    Next files(std::size_t at, const Path *path, std::vector<FileEntry> &out) {
        return value(at, path, [&](std::size_t node) -> Next {
            const Event &e = event(node);
            if (is_empty_plain(e))
                return node + 1;
            if (e.kind != EventKind::sequence_start)
                return wrong_kind(e, "a sequence", path);
            std::size_t i = node + 1;
            for (std::size_t index = 0;; ++index) {
                const Event &place = event(i);
                if (place.kind == EventKind::problem)
                    return problem();
                if (place.kind == EventKind::sequence_end)
                    return i + 1;
                const Path step{path, {}, index, true};
                FileEntry file;
                const auto next =
                    entry(i, &step, "url", "struct FileEntry", file.url, file.sha512, file.size);
                if (!next)
                    return next;
                out.push_back(std::move(file));
                i = *next;
            }
        });
    }

    Next packages(std::size_t at, const Path *path,
                  std::optional<std::map<std::string, PackageEntry>> &out) {
        return value(at, path, [&](std::size_t node) -> Next {
            const Event &e = event(node);
            switch (null_form(e, value_of(e))) {
            case NullForm::yes:
                out.reset();
                return node + 1;
            case NullForm::mismatch:
                return wrong_kind(e, "a map", path);
            case NullForm::no:
                break;
            }
            if (e.kind != EventKind::mapping_start)
                return wrong_kind(e, "a map", path);
            std::map<std::string, PackageEntry> entries;
            std::size_t i = node + 1;
            for (;;) {
                const Event &place = event(i);
                if (place.kind == EventKind::problem)
                    return problem();
                if (place.kind == EventKind::mapping_end)
                    break;
                const auto key_node = node_at(i, path);
                if (!key_node)
                    return std::unexpected(key_node.error());
                const Event &key = event(*key_node);
                if (key.kind != EventKind::scalar)
                    return wrong_kind(key, "a string", path);
                const std::string_view name = value_of(key);
                ++i;
                const Path step{path, name};
                PackageEntry package;
                const auto next = entry(i, &step, "path", "struct PackageEntry", package.path,
                                        package.sha512, package.size);
                if (!next)
                    return next;
                // A repeated architecture replaces the earlier entry.
                entries.insert_or_assign(std::string(name), std::move(package));
                i = *next;
            }
            out = std::move(entries);
            return i + 1;
        });
    }

    const yaml::Document &doc_;
    std::size_t alias_budget_;
};

} // namespace

std::expected<Manifest, std::string> read_manifest(std::string_view text) {
    const yaml::Document doc = yaml::read_first_document(text);
    return Reader(doc).manifest();
}

} // namespace engine
