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

// libyaml's scanner checks the pending simple key of each open flow
// collection for every token it fetches, so beyond its linear pass it costs
// the sum over tokens of the flow level. The budget grows with the text: no
// flow value holds more than 1.25 tokens a byte (`[]:,`), so 82 steps a byte
// let 64 open levels pass at any size, while the fixed part lets a small text
// nest some thousands deep. A text that would cost more is refused instead of
// stalling the reader; block nesting costs nothing here.
constexpr std::size_t kFlowScanFixed = std::size_t{1} << 26;
constexpr std::size_t kFlowScanPerByte = 82;

// In steps of one token at one open flow level.
std::size_t flow_scan_budget(std::size_t size) {
    return kFlowScanFixed + kFlowScanPerByte * size;
}

} // namespace

struct Stream::Parser {
    yaml_parser_t parser{};
    yaml_event_t event{};
    bool ready = false;
    bool filled = false;

    explicit Parser(std::string_view text) {
        ready = yaml_parser_initialize(&parser) != 0;
        if (ready)
            yaml_parser_set_input_string(
                &parser, reinterpret_cast<const unsigned char *>(text.data()), text.size());
    }
    ~Parser() {
        release();
        yaml_parser_delete(&parser);
    }
    Parser(const Parser &) = delete;
    Parser &operator=(const Parser &) = delete;

    void release() {
        if (filled)
            yaml_event_delete(&event);
        filled = false;
    }
    // The previous event's data is gone after this.
    bool parse() {
        release();
        filled = yaml_parser_parse(&parser, &event) != 0;
        return filled;
    }
};

std::string position_suffix(Mark mark) {
    if (mark.line == 0 && mark.column == 0)
        return {};
    return " at line " + std::to_string(std::uint64_t{mark.line} + 1) + " column " +
           std::to_string(std::uint64_t{mark.column} + 1);
}

Stream::Stream(std::string_view text, bool keep_all)
    : text_(text), parser_(std::make_unique<Parser>(text)), keep_all_(keep_all),
      flow_budget_(flow_scan_budget(text.size())) {
    if (!parser_->ready) {
        stop("not enough memory to parse the text", Mark{});
        return;
    }
    pull();
}

Stream::~Stream() = default;

void Stream::advance() {
    if (current_.kind != EventKind::end && current_.kind != EventKind::problem)
        pull();
}

void Stream::pull() {
    value_ = {};
    for (;;) {
        if (!parser_->parse()) {
            const yaml_parser_t &p = parser_->parser;
            stop(syntax_message(p, text_),
                 p.error == YAML_READER_ERROR ? Mark{} : to_mark(p.problem_mark));
            return;
        }
        const yaml_event_t &ev = parser_->event;
        if (!account())
            return;
        Event e;
        e.mark = to_mark(ev.start_mark);
        const yaml_char_t *anchor = nullptr;
        switch (ev.type) {
        case YAML_SCALAR_EVENT:
            e.kind = EventKind::scalar;
            e.size = ev.data.scalar.length;
            e.style = to_style(ev.data.scalar.style);
            e.tag = classify_tag(ev.data.scalar.tag);
            value_ = std::string_view(reinterpret_cast<const char *>(ev.data.scalar.value),
                                      ev.data.scalar.length);
            anchor = ev.data.scalar.anchor;
            break;
        case YAML_SEQUENCE_START_EVENT:
            e.kind = EventKind::sequence_start;
            anchor = ev.data.sequence_start.anchor;
            break;
        case YAML_MAPPING_START_EVENT:
            e.kind = EventKind::mapping_start;
            anchor = ev.data.mapping_start.anchor;
            break;
        case YAML_SEQUENCE_END_EVENT:
            e.kind = EventKind::sequence_end;
            break;
        case YAML_MAPPING_END_EVENT:
            e.kind = EventKind::mapping_end;
            break;
        case YAML_ALIAS_EVENT: {
            const auto found = anchors_.find(std::string(as_view(ev.data.alias.anchor)));
            if (found == anchors_.end()) {
                stop("unknown anchor" + position_suffix(e.mark), e.mark);
                return;
            }
            e.kind = EventKind::alias;
            e.first = found->second;
            break;
        }
        case YAML_STREAM_END_EVENT:
            // Only reached when the text holds no document at all.
        case YAML_DOCUMENT_END_EVENT:
            e.kind = EventKind::end;
            break;
        default:
            continue;
        }
        current_ = e;
        if (keep_all_ || !open_.empty() || anchor)
            keep(anchor);
        if (ev.type == YAML_DOCUMENT_END_EVENT)
            look_past();
        return;
    }
}

// For the current event.
void Stream::keep(const unsigned char *anchor) {
    Event k = current_;
    const std::size_t index = kept_.events.size();
    if (anchor)
        anchors_.insert_or_assign(std::string(as_view(anchor)), index);
    switch (k.kind) {
    case EventKind::scalar:
        k.first = kept_.scalars.size();
        kept_.scalars.append(value_);
        break;
    case EventKind::sequence_start:
    case EventKind::mapping_start:
        k.first = kOpen;
        k.size = kept_.scalars.size();
        open_.push_back(index);
        break;
    case EventKind::sequence_end:
    case EventKind::mapping_end:
        // The parser pairs starts and ends; an unpaired end cannot reach
        // here, but it must not index past the stack if it ever did.
        if (!open_.empty()) {
            kept_.events[open_.back()].first = index;
            open_.pop_back();
        }
        k.size = kept_.scalars.size();
        break;
    default:
        k.size = kept_.scalars.size();
        break;
    }
    kept_.events.push_back(k);
}

// Both counts are fields of libyaml's parser record, whose layout is fixed by
// the library's ABI. false when the budget is spent: the problem is current.
bool Stream::account() {
    const yaml_parser_t &p = parser_->parser;
    const std::size_t tokens = p.tokens_parsed - tokens_seen_;
    tokens_seen_ = p.tokens_parsed;
    flow_scan_ += tokens * static_cast<std::size_t>(std::max(p.flow_level, 0));
    if (flow_scan_ <= flow_budget_)
        return true;
    const Mark mark = to_mark(parser_->event.start_mark);
    stop("flow collections nested too deeply" + position_suffix(mark), mark);
    return false;
}

void Stream::stop(std::string message, Mark mark) {
    problem_ = std::move(message);
    current_ = Event{};
    current_.kind = EventKind::problem;
    current_.mark = mark;
    value_ = {};
    if (keep_all_ || !open_.empty()) {
        for (const std::size_t start : open_)
            kept_.events[start].first = kept_.events.size();
        open_.clear();
        Event k = current_;
        k.size = kept_.scalars.size();
        kept_.events.push_back(k);
    }
}

// Past the first document only a clean end of the text is acceptable.
void Stream::look_past() {
    if (parser_->parse()) {
        after_ = parser_->event.type == YAML_STREAM_END_EVENT ? After::nothing : After::document;
        return;
    }
    // Scanner and parser problems here are content that stands after the
    // document; bytes that cannot be read are a problem of the text itself.
    const yaml_parser_t &p = parser_->parser;
    if (p.error == YAML_READER_ERROR || p.error == YAML_MEMORY_ERROR) {
        after_ = After::problem;
        problem_ = syntax_message(p, text_);
    } else {
        after_ = After::document;
    }
}

} // namespace engine::yaml
