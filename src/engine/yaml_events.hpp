// The events of a YAML text's first document, pulled one at a time. Only the
// nodes that carry an anchor are kept (an alias may name any of them later), so
// the reader can skip a value of any size without holding its nodes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace engine::yaml {

enum class EventKind : std::uint8_t {
    scalar,
    sequence_start,
    sequence_end,
    mapping_start,
    mapping_end,
    alias,
    // The end of a complete document (or of a text without any document):
    // positioned at the document's end.
    end,
    // Where the parser stopped: a syntax problem, an alias without its anchor
    // or spent flow budget. `Stream::problem` holds the message.
    problem,
};

enum class ScalarStyle : std::uint8_t { plain, single_quoted, double_quoted, literal, folded };

// The tags whose texts the reader checks; every other tag is `other`.
enum class Tag : std::uint8_t { none, null, boolean, integer, floating, other };

// Zero-based, as the parser counts.
struct Mark {
    std::uint32_t line = 0;
    std::uint32_t column = 0;
};

// A sequence or mapping whose end has not been read yet.
constexpr std::size_t kOpen = std::numeric_limits<std::size_t>::max();

struct Event {
    // scalar: offset of its value in `Kept::scalars` (kept events only);
    // alias: index in `Kept::events` of the node that defined its anchor;
    // sequence_start, mapping_start (kept): index of the matching end event,
    // of the problem event when the parser stopped inside the node, or kOpen.
    std::size_t first = 0;
    // scalar: length of its value; every other kept kind: how many bytes of
    // `Kept::scalars` the kept events before it hold. The difference between a
    // node's end and its start is what reading the node copies at most.
    std::size_t size = 0;
    Mark mark;
    EventKind kind = EventKind::end;
    ScalarStyle style = ScalarStyle::plain;
    Tag tag = Tag::none;
};

// The kept nodes, each a run of events from its start to its end, in the
// order the parser gave them.
struct Kept {
    std::vector<Event> events;
    std::string scalars;

    std::string_view value(const Event &event) const {
        if (event.kind != EventKind::scalar)
            return {};
        return std::string_view(scalars).substr(event.first, event.size);
    }
};

// What follows a complete first document.
enum class After : std::uint8_t {
    nothing,  // the end of the text, perhaps after comments and a document-end line
    document, // a further document, or anything else that is no comment
    problem,  // bytes the parser cannot read at all; `Stream::problem` says which
};

// The first document's events in order. The current event stays valid until
// `advance`; `end` and `problem` are the last and stay current.
class Stream {
  public:
    // `keep_all` keeps every event, `end` and `problem` included, as if the
    // whole document were one anchored node.
    explicit Stream(std::string_view text, bool keep_all = false);
    ~Stream();
    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;

    const Event &event() const { return current_; }
    // The current scalar's text; empty for every other kind.
    std::string_view value() const { return value_; }
    void advance();

    const Kept &kept() const { return kept_; }
    const std::string &problem() const { return problem_; }
    // Meaningful once the current event is `end`.
    After after() const { return after_; }

    struct Parser;

  private:
    void pull();
    void stop(std::string message, Mark mark);
    bool account();
    void keep(const unsigned char *anchor);
    void look_past();

    std::string_view text_;
    std::unique_ptr<Parser> parser_;
    Event current_;
    std::string_view value_;
    Kept kept_;
    std::string problem_;
    After after_ = After::nothing;
    bool keep_all_;
    // The kept sequences and mappings still open, innermost last: while any
    // is open, every event is kept.
    std::vector<std::size_t> open_;
    std::unordered_map<std::string, std::size_t> anchors_;
    std::size_t tokens_seen_ = 0;
    std::size_t flow_scan_ = 0;
    std::size_t flow_budget_;
};

// " at line L column C", counted from 1; empty at the very start of the text.
std::string position_suffix(Mark mark);

} // namespace engine::yaml
