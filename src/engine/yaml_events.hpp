// The events of a YAML text's first document, flattened into one vector so
// that the feed reader can walk them by index, jump to anchors and skip whole
// values without recursion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace engine::yaml {

enum class EventKind : std::uint8_t {
    scalar,
    sequence_start,
    sequence_end,
    mapping_start,
    mapping_end,
    alias,
    // Closes the vector after a complete document (or stands alone for a text
    // without any document): positioned at the document's end.
    end,
    // Closes the vector where the parser stopped: a syntax problem or an
    // alias without its anchor. `Document::problem` holds the message.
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

struct Event {
    // scalar: offset of its value in `Document::scalars`;
    // alias: index of the event that defined its anchor;
    // sequence_start, mapping_start: index of the matching end event, or of
    // the problem event when the parser stopped inside the node.
    std::size_t first = 0;
    // scalar: length of its value; every other kind: how many bytes of
    // `Document::scalars` the events before it hold. The difference between a
    // node's end and its start is what reading the node copies at most.
    std::size_t size = 0;
    Mark mark;
    EventKind kind = EventKind::end;
    ScalarStyle style = ScalarStyle::plain;
    Tag tag = Tag::none;
};

// What follows a complete first document.
enum class After : std::uint8_t {
    nothing,  // the end of the text, perhaps after comments and a document-end line
    document, // a further document, or anything else that is no comment
    problem,  // bytes the parser cannot read at all; `Document::problem` says which
};

struct Document {
    // Never empty; the last event is the one `end` or `problem`.
    std::vector<Event> events;
    std::string scalars;
    std::string problem;
    After after = After::nothing;

    // The scalar's text; empty for every other kind.
    std::string_view value(const Event &event) const {
        if (event.kind != EventKind::scalar)
            return {};
        return std::string_view(scalars).substr(event.first, event.size);
    }
};

Document read_first_document(std::string_view text);

// " at line L column C", counted from 1; empty at the very start of the text.
std::string position_suffix(Mark mark);

} // namespace engine::yaml
