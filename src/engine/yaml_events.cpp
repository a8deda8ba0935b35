#include "engine/yaml_events.hpp"

#include <yaml.h>

#include <algorithm>
#include <limits>
#include <unordered_map>

namespace engine::yaml {
namespace {

constexpr std::string_view kStandardTagPrefix = "tag:yaml.org,2002:";

std::uint32_t clamp32(std::size_t value) {
    return static_cast<std::uint32_t>(
        std::min<std::size_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

Mark to_mark(const yaml_mark_t &mark) {
    return {clamp32(mark.line), clamp32(mark.column)};
}

std::string_view as_view(const yaml_char_t *text) {
    return text ? std::string_view(reinterpret_cast<const char *>(text)) : std::string_view();
}

Tag classify_tag(const yaml_char_t *tag) {
    if (!tag)
        return Tag::none;
    std::string_view text = as_view(tag);
    if (!text.starts_with(kStandardTagPrefix))
        return Tag::other;
    text.remove_prefix(kStandardTagPrefix.size());
    if (text == "null")
        return Tag::null;
    if (text == "bool")
        return Tag::boolean;
    if (text == "int")
        return Tag::integer;
    if (text == "float")
        return Tag::floating;
    return Tag::other;
}

ScalarStyle to_style(yaml_scalar_style_t style) {
    switch (style) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE:
        return ScalarStyle::single_quoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE:
        return ScalarStyle::double_quoted;
    case YAML_LITERAL_SCALAR_STYLE:
        return ScalarStyle::literal;
    case YAML_FOLDED_SCALAR_STYLE:
        return ScalarStyle::folded;
    default:
        return ScalarStyle::plain;
    }
}

// The reader reports undecodable bytes by their offset only; count lines and
// columns up to it the way the scanner does (characters, with CR LF, CR, LF,
// NEL, LS and PS as line breaks).
Mark mark_at_offset(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    std::size_t i = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    std::size_t line = 0;
    std::size_t column = 0;
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    while (i < offset) {
        const unsigned char c = at(i);
        std::size_t width = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        const std::string_view ch = text.substr(i, width);
        const bool crlf = ch == "\r" && i + 1 < offset && at(i + 1) == '\n';
        if (crlf)
            width = 2;
        if (crlf || ch == "\n" || ch == "\r" || ch == "\xC2\x85" || ch == "\xE2\x80\xA8" ||
            ch == "\xE2\x80\xA9") {
            ++line;
            column = 0;
        } else {
            ++column;
        }
        i += width;
    }
    return {clamp32(line), clamp32(column)};
}

std::string hex_byte_value(int value) {
    constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out = " (#x";
    std::string digits;
    auto v = static_cast<unsigned>(value);
    do {
        digits.insert(digits.begin(), kDigits[v & 0xF]);
        v >>= 4;
    } while (v);
    if (digits.size() % 2)
        digits.insert(digits.begin(), '0');
    return out + digits + ")";
}

std::string syntax_message(const yaml_parser_t &parser, std::string_view text) {
    if (parser.error == YAML_MEMORY_ERROR || !parser.problem)
        return "not enough memory to parse the text";
    std::string out = parser.problem;
    if (parser.error == YAML_READER_ERROR) {
        if (parser.problem_value != -1)
            out += hex_byte_value(parser.problem_value);
        out += position_suffix(mark_at_offset(text, parser.problem_offset));
    } else {
        out += position_suffix(to_mark(parser.problem_mark));
    }
    if (parser.context) {
        out += ", ";
        out += parser.context;
        out += position_suffix(to_mark(parser.context_mark));
    }
    return out;
}

class Parser {
  public:
    explicit Parser(std::string_view text) {
        ready_ = yaml_parser_initialize(&parser_) != 0;
        if (ready_)
            yaml_parser_set_input_string(
                &parser_, reinterpret_cast<const unsigned char *>(text.data()), text.size());
    }
    ~Parser() { yaml_parser_delete(&parser_); }
    Parser(const Parser &) = delete;
    Parser &operator=(const Parser &) = delete;

    bool ready() const { return ready_; }
    yaml_parser_t &get() { return parser_; }

  private:
    yaml_parser_t parser_{};
    bool ready_ = false;
};

class EventHolder {
  public:
    ~EventHolder() {
        if (filled_)
            yaml_event_delete(&event_);
    }
    bool parse(yaml_parser_t &parser) {
        filled_ = yaml_parser_parse(&parser, &event_) != 0;
        return filled_;
    }
    const yaml_event_t &get() const { return event_; }

  private:
    yaml_event_t event_{};
    bool filled_ = false;
};

// For every token it fetches, libyaml's scanner checks the pending simple key
// of each open flow collection, so beyond its linear pass it costs the sum
// over tokens of the flow level. Measured here at 1.2 to 4 ns a step, 2^26
// steps hold that to about a quarter of a second (7,758 levels of bare
// brackets pass); a text that would cost more is refused instead of stalling
// the reader, while block nesting costs nothing here.
constexpr std::size_t kFlowScanBudget = std::size_t{1} << 26;

class Loader {
  public:
    explicit Loader(Document &doc) : doc_(doc) {}

    // false when the flow scan has spent its budget: the problem event then
    // closes the vector. Both counts are fields of libyaml's parser record,
    // whose layout is fixed by the library's ABI.
    bool account(const yaml_parser_t &parser, const yaml_event_t &event) {
        const std::size_t tokens = parser.tokens_parsed - tokens_seen_;
        tokens_seen_ = parser.tokens_parsed;
        flow_scan_ += tokens * static_cast<std::size_t>(std::max(parser.flow_level, 0));
        if (flow_scan_ <= kFlowScanBudget)
            return true;
        stop("flow collections nested too deeply" + position_suffix(to_mark(event.start_mark)),
             event.start_mark);
        return false;
    }

    void push(EventKind kind, const yaml_mark_t &mark) {
        Event event;
        event.kind = kind;
        event.mark = to_mark(mark);
        event.size = doc_.scalars.size();
        doc_.events.push_back(event);
    }

    void scalar(const yaml_event_t &event) {
        const auto &data = event.data.scalar;
        Event out;
        out.kind = EventKind::scalar;
        out.mark = to_mark(event.start_mark);
        out.first = doc_.scalars.size();
        out.size = data.length;
        out.style = to_style(data.style);
        out.tag = classify_tag(data.tag);
        doc_.scalars.append(reinterpret_cast<const char *>(data.value), data.length);
        define(data.anchor);
        doc_.events.push_back(out);
    }

    void open(EventKind kind, const yaml_event_t &event, const yaml_char_t *anchor) {
        define(anchor);
        open_.push_back(doc_.events.size());
        push(kind, event.start_mark);
    }

    void close(EventKind kind, const yaml_event_t &event) {
        // The parser pairs starts and ends; an unpaired end cannot reach here,
        // but it must not index past the stack if it ever did.
        if (!open_.empty()) {
            doc_.events[open_.back()].first = doc_.events.size();
            open_.pop_back();
        }
        push(kind, event.start_mark);
    }

    // false when the anchor is unknown: the problem event then closes the vector.
    bool alias(const yaml_event_t &event) {
        const auto found = anchors_.find(std::string(as_view(event.data.alias.anchor)));
        if (found == anchors_.end()) {
            stop("unknown anchor" + position_suffix(to_mark(event.start_mark)), event.start_mark);
            return false;
        }
        push(EventKind::alias, event.start_mark);
        doc_.events.back().first = found->second;
        return true;
    }

    void stop(std::string message, const yaml_mark_t &mark) {
        doc_.problem = std::move(message);
        for (const std::size_t start : open_)
            doc_.events[start].first = doc_.events.size();
        open_.clear();
        push(EventKind::problem, mark);
    }

  private:
    void define(const yaml_char_t *anchor) {
        if (anchor)
            anchors_.insert_or_assign(std::string(as_view(anchor)), doc_.events.size());
    }

    Document &doc_;
    // The start events of the nodes still open.
    std::vector<std::size_t> open_;
    std::unordered_map<std::string, std::size_t> anchors_;
    std::size_t tokens_seen_ = 0;
    std::size_t flow_scan_ = 0;
};

// Past the first document only a clean end of the text is acceptable.
void look_past(yaml_parser_t &parser, std::string_view text, Document &doc) {
    EventHolder next;
    if (next.parse(parser)) {
        doc.after = next.get().type == YAML_STREAM_END_EVENT ? After::nothing : After::document;
        return;
    }
    // Scanner and parser problems here are content that stands after the
    // document; bytes that cannot be read are a problem of the text itself.
    if (parser.error == YAML_READER_ERROR || parser.error == YAML_MEMORY_ERROR) {
        doc.after = After::problem;
        doc.problem = syntax_message(parser, text);
    } else {
        doc.after = After::document;
    }
}

} // namespace

std::string position_suffix(Mark mark) {
    if (mark.line == 0 && mark.column == 0)
        return {};
    return " at line " + std::to_string(std::uint64_t{mark.line} + 1) + " column " +
           std::to_string(std::uint64_t{mark.column} + 1);
}

Document read_first_document(std::string_view text) {
    Document doc;
    Loader loader(doc);
    Parser parser(text);
    if (!parser.ready()) {
        loader.stop("not enough memory to parse the text", yaml_mark_t{});
        return doc;
    }
    for (;;) {
        EventHolder holder;
        if (!holder.parse(parser.get())) {
            const yaml_parser_t &p = parser.get();
            loader.stop(syntax_message(p, text),
                        p.error == YAML_READER_ERROR ? yaml_mark_t{} : p.problem_mark);
            return doc;
        }
        const yaml_event_t &event = holder.get();
        if (!loader.account(parser.get(), event))
            return doc;
        switch (event.type) {
        case YAML_SCALAR_EVENT:
            loader.scalar(event);
            break;
        case YAML_SEQUENCE_START_EVENT:
            loader.open(EventKind::sequence_start, event, event.data.sequence_start.anchor);
            break;
        case YAML_MAPPING_START_EVENT:
            loader.open(EventKind::mapping_start, event, event.data.mapping_start.anchor);
            break;
        case YAML_SEQUENCE_END_EVENT:
            loader.close(EventKind::sequence_end, event);
            break;
        case YAML_MAPPING_END_EVENT:
            loader.close(EventKind::mapping_end, event);
            break;
        case YAML_ALIAS_EVENT:
            if (!loader.alias(event))
                return doc;
            break;
        case YAML_STREAM_END_EVENT:
            // Only reached when the text holds no document at all.
            loader.push(EventKind::end, event.start_mark);
            return doc;
        case YAML_DOCUMENT_END_EVENT:
            loader.push(EventKind::end, event.start_mark);
            look_past(parser.get(), text, doc);
            return doc;
        default:
            break;
        }
    }
}

} // namespace engine::yaml
