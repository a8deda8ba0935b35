/*
 * Reads a manifest from YAML text into Manifest, describing any failure by the path of the
 * offending value and its position. Reader walks the events of yaml::Stream through a cursor:
 * LiveCursor consumes events as they are parsed, and KeptCursor indexes the kept events, which is
 * where an alias leads. Each read function takes a cursor at a value, checks the event's kind,
 * fills its output and moves past the value; record, files and packages nest these reads for
 * mappings and sequences. Aliases spend a budget set from the size of the text. If an alias names
 * a node still open around it, read_manifest reads again with every event kept.
 */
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

using Status = std::expected<void, std::string>;

constexpr std::string_view kMoreThanOneDocument =
    "deserializing from YAML containing more than one document is not supported";

// What aliases may copy, in events and scalar bytes: twice the text, so that
// a document may read each of its nodes again, and a small one may reuse a
// few nodes freely.
constexpr std::size_t kAliasSlack = std::size_t{1} << 20;

// Empty text also means null, but the callers test for it themselves.
bool is_null_word(std::string_view text) {
    return text == "~" || text == "null" || text == "Null" || text == "NULL";
}

// Only these three spellings of each word are booleans; "tRue" stays a string.
std::optional<bool> bool_word(std::string_view text) {
    if (text == "true" || text == "True" || text == "TRUE")
        return true;
    if (text == "false" || text == "False" || text == "FALSE")
        return false;
    return std::nullopt;
}

// overflow is kept apart from malformed so that plain_found can still read an overlong decimal as
// a float.
enum class Digits { ok, malformed, overflow };

// An unsigned integer without a sign: 0x, 0o or 0b digits, or decimal digits
// without a superfluous leading zero.
Digits unsigned_digits(std::string_view text, std::uint64_t &value) {
    // Prefixes are lowercase only. "0X1F" falls to base 10 and, starting with 0 and longer than
    // one character, is malformed. "0x1F" gives 31, "0" gives 0 and "007" is malformed.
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
    // A bare "0x" leaves no digits.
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
        // Catches digits outside the base, such as the 2 in "0b102" or the 9 in "0o9".
        if (digit >= base)
            return Digits::malformed;
        // The check comes before the multiply, so value never wraps. Scanning goes on, so a later
        // bad character still makes the text malformed. "18446744073709551615" fits;
        // "18446744073709551616" is overflow.
        if (value > (UINT64_MAX - digit) / base)
            overflow = true;
        else
            value = value * base + digit;
    }
    return overflow ? Digits::overflow : Digits::ok;
}

// The `size` rule: one optional "+", then an unsigned integer.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
    // "+42" gives 42 and "+0x10" gives 16; "-1" and "++1" give nullopt.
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
    // "-0x10" writes "-16"; value is left unchanged unless the digits are ok.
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
    // Infinity may carry a sign and not-a-number may not: "-.inf" is a float, "-.nan" is not.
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
    // The whole text must be consumed, so "1.5x" is not a float.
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
    // The tests run in this order, so "~" is a unit value before anything else and "0x1F" reads
    // "integer 31". "007" fails as an integer, then as a float because a point is required, so it
    // is a string. "1.5" gives "float 1.5".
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
    // Steps link to parents held by the enclosing reads, so a Path is valid only while the read
    // that made it runs.
    const Path *parent = nullptr;
    // key is used when is_index is false, and index when it is true.
    std::string_view key;
    std::size_t index = 0;
    bool is_index = false;
};

// Walks to the root, then prints outward: steps files, 2 and sha512 give "files[2].sha512". An
// index adds no dot, and the first key gets no leading dot. The root alone gives "".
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

// The ": " appears only after a nonempty path, so an error at the root starts with its text.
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

// A plain scalar of size zero, which record and files treat as an absent value.
bool is_empty_plain(const Event &event) {
    return event.kind == EventKind::scalar && event.style == ScalarStyle::plain && event.size == 0;
}

enum class NullForm { yes, no, mismatch };

// An untagged plain scalar is null when it is empty or a null word. With a null tag, any other
// text is a mismatch, which the optional readers report as an error. Quoted scalars and other tags
// are never null here.
NullForm null_form(const Event &event, std::string_view text) {
    if (event.kind != EventKind::scalar || event.style != ScalarStyle::plain)
        return NullForm::no;
    if (event.tag == Tag::none)
        return text.empty() || is_null_word(text) ? NullForm::yes : NullForm::no;
    if (event.tag == Tag::null)
        return is_null_word(text) ? NullForm::yes : NullForm::mismatch;
    return NullForm::no;
}

// The order must match the switch in manifest, and index 0, version, is the required field.
constexpr std::array<std::string_view, 5> kManifestFields = {"version", "files", "packages", "path",
                                                             "sha512"};

// A place among the kept nodes: where an alias leads.
struct KeptCursor {
    // kept holds the events the stream keeps, and at is an index into them.
    const yaml::Kept *kept;
    std::size_t at;

    const Event &event() const { return kept->events[at]; }
    std::string_view value() const { return kept->value(event()); }
    void advance() { ++at; }
};

// The stream's current event. What it gives is gone after `advance`.
struct LiveCursor {
    // event and value refer to stream state that the next advance replaces.
    yaml::Stream *stream;

    const Event &event() const { return stream->event(); }
    std::string_view value() const { return stream->value(); }
    void advance() { stream->advance(); }
};

// Reads the records from either kind of cursor; each read moves its cursor
// past the value it read.
class Reader {
  public:
    // The budget grows with the text: a 1000-byte text allows 2 * 1000 + 1048576 = 1,050,576.
    Reader(const yaml::Stream &stream, std::size_t text_size)
        : stream_(stream), alias_budget_(2 * text_size + kAliasSlack) {}

    // Set after a refusal with an empty message: an alias named a node that
    // is still open around it, whose rest only the whole document holds.
    bool needs_whole_document() const { return needs_whole_document_; }

    template <class C> std::expected<Manifest, std::string> manifest(C &c) {
        const Event first = c.event();
        // An empty document is reported as missing its required field, version.
        if (first.kind == EventKind::end)
            return missing_field(nullptr, "version", first.mark);
        Manifest out;
        const auto read = record(c, nullptr, "struct Manifest", kManifestFields, 0,
                                 [&](std::size_t field, auto &at, const Path *path) -> Status {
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
        if (!read)
            return std::unexpected(read.error());
        if (c.event().kind == EventKind::problem)
            return problem();
        // after() says what follows the document: nothing means success, a second document gets
        // the fixed message, and anything else gets the stream's problem.
        switch (stream_.after()) {
        case yaml::After::nothing:
            return out;
        case yaml::After::document:
            return std::unexpected(std::string(kMoreThanOneDocument));
        default:
            return problem();
        }
    }

  private:
    // Names the kind found, for an "invalid type" message. Scalars are described by scalar_found,
    // and each other kind not listed, such as an end event, reads "end of document".
    std::string found(const Event &e, std::string_view text, std::string_view expected) const {
        std::string out;
        switch (e.kind) {
        case EventKind::sequence_start:
            out = "sequence";
            break;
        case EventKind::mapping_start:
            out = "map";
            break;
        case EventKind::scalar:
            return scalar_found(e, text, expected);
        default:
            out = "end of document";
        }
        return "invalid type: " + out + ", expected " + std::string(expected);
    }

    // A tagged scalar resolves by its tag, and a text that does not fit the
    // tag is an invalid value whatever was expected.
    static std::string scalar_found(const Event &e, std::string_view text,
                                    std::string_view expected) {
        // An integer tag on "abc" gives: invalid value: string "abc", expected an integer.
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
            // Untagged plain scalars resolve by their text; quoted and block scalars are strings.
            kind = e.style == ScalarStyle::plain ? plain_found(text) : string_found(text);
            break;
        }
        return "invalid type: " + kind + ", expected " + std::string(expected);
    }

    template <class C>
    std::unexpected<std::string> wrong_kind(const C &c, std::string_view expected,
                                            const Path *path) const {
        // The position is that of the event at the cursor, the value found, not its key.
        return fail(path, found(c.event(), c.value(), expected), c.event().mark);
    }

    std::unexpected<std::string> problem() const { return std::unexpected(stream_.problem()); }

    // The anchored node of an alias. Following it spends the budget by all
    // that the node could copy, so that aliases of aliases cannot multiply
    // the work or the result.
    std::expected<KeptCursor, std::string> follow(const Event &alias, const Path *path) {
        // alias.first is the index of the anchored event among the kept events.
        const yaml::Kept &kept = stream_.kept();
        const std::size_t target = alias.first;
        const Event &t = kept.events[target];
        // A scalar costs one event plus its size.
        std::size_t cost = 1 + t.size;
        if (t.kind == EventKind::sequence_start || t.kind == EventKind::mapping_start) {
            // kOpen marks a container whose end has not been read, so the alias lies inside it.
            // The empty message and the flag tell read_manifest to retry with every event kept.
            if (t.first == yaml::kOpen) {
                needs_whole_document_ = true;
                return std::unexpected(std::string());
            }
            // A container costs its events from start to end, t.first - target + 1, plus the
            // growth of size between its start and end events. Start 10, end 15 and sizes 40 and
            // 100 give 6 + 60 = 66.
            cost = (t.first - target + 1) + (kept.events[t.first].size - t.size);
        }
        if (cost > alias_budget_)
            return fail(path, "aliases repeat too much of the document", alias.mark);
        // The budget is shared by all aliases of one read and only shrinks.
        alias_budget_ -= cost;
        return KeptCursor{&kept, target};
    }

    // Past the value at the cursor, without looking into it or following an
    // alias.
    Status skip(KeptCursor &c) const {
        // A container jumps straight past its end index, and an end that is a problem event stops
        // the read. End events are not moved past.
        const Event &e = c.event();
        switch (e.kind) {
        case EventKind::problem:
            return problem();
        case EventKind::scalar:
        case EventKind::alias:
            c.advance();
            return {};
        case EventKind::sequence_start:
        case EventKind::mapping_start:
            if (c.kept->events[e.first].kind == EventKind::problem)
                return problem();
            c.at = e.first + 1;
            return {};
        default:
            return {};
        }
    }

    // One level counter is all a skipped value of the stream holds.
    Status skip(LiveCursor &c) const {
        // For "{a: [1]}" the depth goes 1, 1, 2, 2, 1, 0 and the loop stops just past the mapping
        // end. A scalar or alias is passed with one advance; an end event at depth 0 is not moved
        // past.
        std::size_t depth = 0;
        do {
            switch (c.event().kind) {
            case EventKind::problem:
                return problem();
            case EventKind::sequence_start:
            case EventKind::mapping_start:
                ++depth;
                break;
            case EventKind::sequence_end:
            case EventKind::mapping_end:
                if (depth == 0)
                    return {};
                --depth;
                break;
            case EventKind::end:
                return {};
            default:
                break;
            }
            c.advance();
        } while (depth > 0);
        return {};
    }

    // Reads the value at the cursor with `read_node`, which gets a cursor at
    // the node (through an alias, the anchored one) and moves it past.
    template <class C, class ReadNode> Status value(C &c, const Path *path, ReadNode &&read_node) {
        // read_node is generic, so the same code runs on the caller's cursor or on a KeptCursor at
        // the anchor.
        const Event &e = c.event();
        if (e.kind == EventKind::problem)
            return problem();
        if (e.kind != EventKind::alias)
            return read_node(c);
        auto target = follow(e, path);
        if (!target)
            return std::unexpected(std::move(target.error()));
        // On an alias, the caller's cursor moves past the alias event only, and only after the
        // anchored node was read.
        if (const auto read = read_node(*target); !read)
            return read;
        c.advance();
        return {};
    }

    // Any scalar is accepted with its text as it is, whatever its tag or style, so a plain 42
    // gives "42".
    template <class C> Status text(C &c, const Path *path, std::string &out) {
        return value(c, path, [&](auto &n) -> Status {
            if (n.event().kind != EventKind::scalar)
                return wrong_kind(n, "a string", path);
            out.assign(n.value());
            n.advance();
            return {};
        });
    }

    template <class C>
    Status optional_text(C &c, const Path *path, std::optional<std::string> &out) {
        return value(c, path, [&](auto &n) -> Status {
            const Event &e = n.event();
            switch (null_form(e, n.value())) {
            case NullForm::yes:
                out.reset();
                n.advance();
                return {};
            case NullForm::mismatch:
                return wrong_kind(n, "a string", path);
            case NullForm::no:
                break;
            }
            if (e.kind != EventKind::scalar)
                return wrong_kind(n, "a string", path);
            out.emplace(n.value());
            n.advance();
            return {};
        });
    }

    template <class C>
    Status optional_u64(C &c, const Path *path, std::optional<std::uint64_t> &out) {
        return value(c, path, [&](auto &n) -> Status {
            const Event &e = n.event();
            const std::string_view text = n.value();
            switch (null_form(e, text)) {
            case NullForm::yes:
                out.reset();
                n.advance();
                return {};
            case NullForm::mismatch:
                return wrong_kind(n, "u64", path);
            case NullForm::no:
                break;
            }
            // Quoted scalars are refused, so size: "42" gives invalid type: string "42", expected
            // u64. A literal block is read only with an integer tag. A plain -1 gives invalid
            // type: integer -1, expected u64.
            const bool readable = e.kind == EventKind::scalar &&
                                  (e.style == ScalarStyle::plain ||
                                   (e.style == ScalarStyle::literal && e.tag == Tag::integer));
            const auto number = readable ? parse_u64(text) : std::nullopt;
            if (!number)
                return wrong_kind(n, "u64", path);
            out = *number;
            n.advance();
            return {};
        });
    }

    // The key at the cursor, through an alias the anchored one, checked to
    // be a scalar; `use(text)` sees its text before the cursor moves past it.
    template <class C, class Use>
    Status key(C &c, const Path *path, std::string_view expectation, Use &&use) {
        // The cursor moves to the value only after use accepts the key.
        return value(c, path, [&](auto &n) -> Status {
            if (n.event().kind != EventKind::scalar)
                return wrong_kind(n, expectation, path);
            if (const auto used = use(n.value()); !used)
                return used;
            n.advance();
            return {};
        });
    }

    // A mapping read field by field: `read_field(field, cursor, path)` reads
    // the value of a known key; unknown keys are skipped and may repeat.
    template <class C, std::size_t N, class ReadField>
    Status record(C &c, const Path *path, std::string_view expectation,
                  const std::array<std::string_view, N> &fields, std::size_t required,
                  ReadField &&read_field) {
        return value(c, path, [&](auto &n) -> Status {
            // Copied, since n moves on and the mapping's mark is still needed for later messages.
            const Event mapping = n.event();
            // An empty plain value means the whole record is absent, reported as its required
            // field missing.
            if (is_empty_plain(mapping))
                return missing_field(path, fields[required], mapping.mark);
            if (mapping.kind != EventKind::mapping_start)
                return wrong_kind(n, expectation, path);
            n.advance();
            std::array<bool, N> seen{};
            for (;;) {
                const EventKind kind = n.event().kind;
                if (kind == EventKind::problem)
                    return problem();
                if (kind == EventKind::mapping_end)
                    break;
                // field stays N for a name not in fields, and that key's value is then skipped.
                std::size_t field = N;
                const auto read_key = key(n, path, "field identifier", [&](std::string_view name) {
                    field = 0;
                    while (field < N && fields[field] != name)
                        ++field;
                    // A repeated known key fails at the mapping's position, while repeated unknown
                    // keys are skipped each time.
                    if (field < N && seen[field])
                        return Status(fail(path, "duplicate field `" + std::string(name) + "`",
                                           mapping.mark));
                    return Status();
                });
                if (!read_key)
                    return read_key;
                if (field == N) {
                    if (const auto skipped = skip(n); !skipped)
                        return skipped;
                    continue;
                }
                seen[field] = true;
                // The step's key views fields, which outlives the read of the value.
                const Path step{path, fields[field]};
                if (const auto read = read_field(field, n, &step); !read)
                    return read;
            }
            // Only the required field is checked; absent optional fields keep their defaults.
            if (!seen[required])
                return missing_field(path, fields[required], mapping.mark);
            n.advance();
            return {};
        });
    }

    // `FileEntry` and `PackageEntry`: one required text, then the same two
    // optional fields.
    template <class C>
    Status entry(C &c, const Path *path, std::string_view required, std::string_view expectation,
                 std::string &primary, std::optional<std::string> &sha512,
                 std::optional<std::uint64_t> &size) {
        // The required name sits at index 0, which record is told is required.
        const std::array<std::string_view, 3> fields = {required, "sha512", "size"};
        return record(c, path, expectation, fields, 0,
                      [&](std::size_t field, auto &place, const Path *step) -> Status {
                          if (field == 0)
                              return text(place, step, primary);
                          if (field == 1)
                              return optional_text(place, step, sha512);
                          return optional_u64(place, step, size);
                      });
    }

    template <class C> Status files(C &c, const Path *path, std::vector<FileEntry> &out) {
        return value(c, path, [&](auto &n) -> Status {
            const Event &e = n.event();
            // An empty plain value leaves out empty. "null" is not accepted here; it reads as
            // invalid type: unit value, expected a sequence.
            if (is_empty_plain(e)) {
                n.advance();
                return {};
            }
            if (e.kind != EventKind::sequence_start)
                return wrong_kind(n, "a sequence", path);
            n.advance();
            for (std::size_t index = 0;; ++index) {
                const EventKind kind = n.event().kind;
                if (kind == EventKind::problem)
                    return problem();
                if (kind == EventKind::sequence_end) {
                    n.advance();
                    return {};
                }
                // Each item gets an index step, so a bad hash reads like "files[0].sha512: ...".
                const Path step{path, {}, index, true};
                FileEntry file;
                if (const auto read = entry(n, &step, "url", "struct FileEntry", file.url,
                                            file.sha512, file.size);
                    !read)
                    return read;
                // Items are appended as they are read, so entries before a failing item stay in
                // out.
                out.push_back(std::move(file));
            }
        });
    }

    template <class C>
    Status packages(C &c, const Path *path,
                    std::optional<std::map<std::string, PackageEntry>> &out) {
        return value(c, path, [&](auto &n) -> Status {
            const Event &e = n.event();
            // Unlike files, packages accepts the null forms, which leave it nullopt.
            switch (null_form(e, n.value())) {
            case NullForm::yes:
                out.reset();
                n.advance();
                return {};
            case NullForm::mismatch:
                return wrong_kind(n, "a map", path);
            case NullForm::no:
                break;
            }
            if (e.kind != EventKind::mapping_start)
                return wrong_kind(n, "a map", path);
            n.advance();
            std::map<std::string, PackageEntry> entries;
            for (;;) {
                const EventKind kind = n.event().kind;
                if (kind == EventKind::problem)
                    return problem();
                if (kind == EventKind::mapping_end)
                    break;
                std::string name;
                // Any scalar text is a name, so a plain 64 becomes "64".
                const auto read_key = key(n, path, "a string", [&](std::string_view text) {
                    name.assign(text);
                    return Status();
                });
                if (!read_key)
                    return read_key;
                // The step's key views name, which stays alive until insert_or_assign moves it
                // after the entry is read.
                const Path step{path, name};
                PackageEntry package;
                if (const auto read = entry(n, &step, "path", "struct PackageEntry", package.path,
                                            package.sha512, package.size);
                    !read)
                    return read;
                // A repeated architecture replaces the earlier entry.
                entries.insert_or_assign(std::move(name), std::move(package));
            }
            // out is assigned only after the whole mapping was read, so a failure leaves it
            // untouched.
            out = std::move(entries);
            n.advance();
            return {};
        });
    }

    const yaml::Stream &stream_;
    // The alias budget that is left; follow spends it.
    std::size_t alias_budget_;
    // Set by follow and read by read_manifest.
    bool needs_whole_document_ = false;
};

} // namespace

std::expected<Manifest, std::string> read_manifest(std::string_view text) {
    {
        // The first pass streams the events; the scope ends this stream before the second one is
        // built.
        yaml::Stream stream(text);
        Reader reader(stream, text.size());
        LiveCursor live{&stream};
        auto read = reader.manifest(live);
        // Any result other than the open-alias refusal is final, whether success or error.
        if (read || !reader.needs_whole_document())
            return read;
    }
    // Rare: an alias inside the node it names. Only then is every event kept.
    yaml::Stream stream(text, true);
    // Runs the stream to its end, so every container's end index is known before reading starts.
    while (stream.event().kind != EventKind::end && stream.event().kind != EventKind::problem)
        stream.advance();
    Reader reader(stream, text.size());
    // The read starts at the first kept event.
    KeptCursor whole{&stream.kept(), 0};
    return reader.manifest(whole);
}

} // namespace engine
