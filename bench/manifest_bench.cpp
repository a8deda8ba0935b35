// Reading a 10 MiB feed (many files entries, one with a large value that the
// reader skips) against a bare libyaml scan of the same text's events.
// Targets: the reader within 2x of the scan; its heap proportional to the
// events of the document. Also deep flow nesting: 5,000 levels read, and
// 200,000 levels refused within a second instead of stalling the reader.
#include "engine/manifest.hpp"

#include <yaml.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <new>
#include <string>
#include <string_view>

namespace {

// Heap accounting of our own allocations (libyaml's transient buffers use
// malloc directly and are the same in both runs).
std::size_t heap_now = 0;
std::size_t heap_peak = 0;

void *counted(void *p) {
    if (!p)
        throw std::bad_alloc();
    heap_now += malloc_usable_size(p);
    heap_peak = std::max(heap_peak, heap_now);
    return p;
}

void uncounted(void *p) {
    if (!p)
        return;
    heap_now -= malloc_usable_size(p);
    std::free(p);
}

void *aligned(std::size_t size, std::align_val_t align) {
    const auto a = static_cast<std::size_t>(align);
    return std::aligned_alloc(a, (size + a - 1) / a * a);
}

} // namespace

void *operator new(std::size_t size) {
    return counted(std::malloc(size ? size : 1));
}
void *operator new[](std::size_t size) {
    return counted(std::malloc(size ? size : 1));
}
void *operator new(std::size_t size, std::align_val_t a) {
    return counted(aligned(size, a));
}
void *operator new[](std::size_t size, std::align_val_t a) {
    return counted(aligned(size, a));
}
void operator delete(void *p) noexcept {
    uncounted(p);
}
void operator delete[](void *p) noexcept {
    uncounted(p);
}
void operator delete(void *p, std::size_t) noexcept {
    uncounted(p);
}
void operator delete[](void *p, std::size_t) noexcept {
    uncounted(p);
}
void operator delete(void *p, std::align_val_t) noexcept {
    uncounted(p);
}
void operator delete[](void *p, std::align_val_t) noexcept {
    uncounted(p);
}
void operator delete(void *p, std::size_t, std::align_val_t) noexcept {
    uncounted(p);
}
void operator delete[](void *p, std::size_t, std::align_val_t) noexcept {
    uncounted(p);
}

namespace {

constexpr std::size_t kFeedSize = 10 * 1024 * 1024;
constexpr std::size_t kSkippedSize = 2 * 1024 * 1024;
constexpr int kRounds = 5;

struct Feed {
    std::string text;
    std::size_t files = 0;
};

Feed make_feed() {
    Feed feed;
    std::string &t = feed.text;
    t.reserve(kFeedSize + 4096);
    const std::string digest(86, 'Q');
    t += "version: 1.4.2\n"
         "path: Talvoran-Setup-1.4.2.exe\n"
         "sha512: " +
         digest +
         "==\n"
         "published: '2024-05-01T10:00:00.000Z'\n"
         "files:\n";
    // The entry with the large skipped value: block and flow collections,
    // some nesting, and a literal block.
    t += "  - url: Talvoran-Setup-1.4.2.exe\n"
         "    notes:\n";
    const std::size_t skipped_end = t.size() + kSkippedSize;
    for (std::size_t i = 0; t.size() + 64 * 1024 < skipped_end; ++i)
        t += "      - {id: " + std::to_string(i) + ", tags: [a, b, [c, {d: e}]], text: \"note\"}\n";
    t += "      - |\n";
    while (t.size() < skipped_end)
        t += "        a line of release notes that the reader skips as one scalar\n";
    ++feed.files;
    for (std::size_t i = 0; t.size() < kFeedSize - 256; ++i) {
        t += "  - url: https://downloads.example/talvoran/1.4.2/part-" + std::to_string(i) +
             ".exe\n    sha512: " + digest + "==\n    size: " + std::to_string(80000000 + i) +
             "\n    chunkSize: " + std::to_string(90000 + i) + "\n";
        ++feed.files;
    }
    return feed;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Every event of the text, each parsed and freed; answers how many there were.
std::size_t bare_scan(std::string_view text) {
    yaml_parser_t parser;
    yaml_parser_initialize(&parser);
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char *>(text.data()),
                                 text.size());
    std::size_t events = 0;
    for (bool more = true; more;) {
        yaml_event_t event;
        if (!yaml_parser_parse(&parser, &event))
            break;
        more = event.type != YAML_STREAM_END_EVENT;
        yaml_event_delete(&event);
        ++events;
    }
    yaml_parser_delete(&parser);
    return events;
}

template <class Run> double best_of(Run &&run) {
    double best = 1e9;
    for (int i = 0; i < kRounds; ++i) {
        const auto start = std::chrono::steady_clock::now();
        run();
        best = std::min(best, seconds_since(start));
    }
    return best;
}

double mib(std::size_t bytes) {
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

} // namespace

int main() {
    const Feed feed = make_feed();

    std::size_t events = 0;
    const double scan = best_of([&] { events = bare_scan(feed.text); });

    std::size_t files = 0;
    const double read = best_of([&] {
        const auto manifest = engine::read_manifest(feed.text);
        if (!manifest) {
            std::fprintf(stderr, "the feed was refused: %s\n", manifest.error().c_str());
            std::exit(1);
        }
        files = manifest->files.size();
    });
    if (files != feed.files) {
        std::fprintf(stderr, "read %zu files entries, expected %zu\n", files, feed.files);
        return 1;
    }

    const std::size_t base = heap_now;
    heap_peak = heap_now;
    { const auto manifest = engine::read_manifest(feed.text); }
    const std::size_t peak = heap_peak - base;

    const auto nested = [](std::size_t depth) {
        return "version: 1\nnotes: " + std::string(depth, '[') + "x" + std::string(depth, ']') +
               "\n";
    };
    const std::string readable = nested(5000);
    const std::string stalling = nested(200000);
    bool readable_read = false;
    bool stalling_refused = false;
    const double read_nested =
        best_of([&] { readable_read = engine::read_manifest(readable).has_value(); });
    const double refuse_nested =
        best_of([&] { stalling_refused = !engine::read_manifest(stalling).has_value(); });
    if (!readable_read || !stalling_refused) {
        std::fprintf(stderr, "5,000 flow levels %s, 200,000 levels %s\n",
                     readable_read ? "read" : "refused", stalling_refused ? "refused" : "read");
        return 1;
    }

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double ratio = read / scan;
    std::printf(
        "feed: %.1f MiB, %zu files entries, one with a %.1f MiB skipped value, %zu events\n",
        mib(feed.text.size()), feed.files, mib(kSkippedSize), events);
    std::printf("bare libyaml event scan: %8.1f ms (best of %d)\n", scan * 1e3, kRounds);
    std::printf("read_manifest:           %8.1f ms (best of %d)\n", read * 1e3, kRounds);
    std::printf("ratio: %.2f (target: at most 2.00) %s\n", ratio,
                ratio <= 2.0 ? "within target" : "OVER TARGET");
    std::printf("5,000 flow levels read in %.1f ms; 200,000 refused in %.1f ms (target: under "
                "1000) %s\n",
                read_nested * 1e3, refuse_nested * 1e3,
                refuse_nested < 1.0 ? "within target" : "OVER TARGET");
    std::printf("peak heap of read_manifest: %.1f MiB, %.1f bytes per event, %.2f x the text\n",
                mib(peak), static_cast<double>(peak) / static_cast<double>(events),
                static_cast<double>(peak) / static_cast<double>(feed.text.size()));
    std::printf("peak resident size of the process: %.1f MiB\n",
                static_cast<double>(usage.ru_maxrss) / 1024.0);
    return 0;
}
