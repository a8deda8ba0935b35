// Reading 10 MiB feeds against a bare libyaml scan of the same text's events:
// one of many files entries (one with a large value that the reader skips),
// and one whose bulk is a single skipped flow value of small items.
// Targets: the reader within 2x of the scan on both; its heap at most 2x the
// text of the first; the skipped value grows the peak resident size by at
// most 24 MiB. Also flow nesting: 5,000 levels read, 200,000 levels refused
// within a second, and no 10 MiB text keeps the reader busy past 3 s.
#include "engine/manifest.hpp"
#include "measure.hpp"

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
#include <utility>
#include <vector>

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

using bench::seconds_since;

double mib(std::size_t bytes) {
    return bench::mib(static_cast<double>(bytes));
}

constexpr std::size_t kFeedSize = 10 * 1024 * 1024;
constexpr std::size_t kSkippedSize = 2 * 1024 * 1024;
constexpr int kRounds = 5;
constexpr double kMaxRatio = 2.0;
constexpr double kMaxHeapPerTextByte = 2.0;
constexpr double kMaxSkippedGrowthMiB = 24.0;
constexpr double kMaxBusySeconds = 3.0;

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

std::string repeat(std::string_view part, std::size_t times) {
    std::string out;
    out.reserve(part.size() * times);
    for (std::size_t i = 0; i < times; ++i)
        out += part;
    return out;
}

// `head`, then `item` as often as fits before `tail` in a 10 MiB text.
std::string fill(const std::string &head, std::string_view item, const std::string &tail) {
    return head + repeat(item, (kFeedSize - head.size() - tail.size()) / item.size()) + tail;
}

// The bulk of the feed in one flow value that the reader skips.
std::string make_skipped_value_feed() {
    return fill("version: 1.4.2\nfiles:\n  - url: Talvoran-Setup-1.4.2.exe\nextra: [", "1,",
                "1]\n");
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

template <class Run> double best_of(Run &&run, int rounds = kRounds) {
    double best = 1e9;
    for (int i = 0; i < rounds; ++i) {
        const auto start = std::chrono::steady_clock::now();
        run();
        best = std::min(best, seconds_since(start));
    }
    return best;
}

const char *verdict(bool within) {
    return within ? "within target" : "OVER TARGET";
}

bool read_ok(std::string_view text) {
    return engine::read_manifest(text).has_value();
}

// Flow texts of at most 10 MiB that cost the scanner the most: the densest
// tokens at the deepest levels that are read, and nesting that is refused
// once it has spent its budget.
struct Hard {
    const char *name;
    std::string text;
    bool read;
};

std::vector<Hard> hard_shapes() {
    const std::string head = "version: 1\nnotes: ";
    const std::string comment = "#" + std::string(kFeedSize - 100000, 'c') + "\n";
    return {
        {"64 levels of []:,", fill(head + repeat("[", 64), "[]:,", repeat("]", 64) + "\n"), true},
        {"64 levels of {\"\": []},",
         fill(head + repeat("[", 64), "{\"\": []},", repeat("]", 64) + "\n"), true},
        {"1,000 levels of a,", fill(head + repeat("[", 1000), "a,", repeat("]", 1000) + "\n"),
         false},
        {"10 MiB comment, then 40,000 levels",
         comment + head + repeat("[", 40000) + "x" + repeat("]", 40000) + "\n", false},
        {"10 MiB comment, then 20,000 levels of [{a: ",
         comment + head + repeat("[{a: ", 20000) + "x" + repeat("}]", 20000) + "\n", false},
    };
}

} // namespace

int main() {
    // First, so that the peak resident size it reaches is its own.
    const std::string skipped = make_skipped_value_feed();
    bench::reset_peak_rss();
    const std::uint64_t rss_before = bench::own_status_kib("VmRSS");
    const bool skipped_read = read_ok(skipped);
    const std::uint64_t rss_peak = bench::own_status_kib("VmHWM");
    const double skipped_growth =
        static_cast<double>(rss_peak - std::min(rss_peak, rss_before)) / 1024.0;
    if (!skipped_read) {
        std::fprintf(stderr, "the feed with the skipped value was refused\n");
        return 1;
    }
    std::size_t skipped_events = 0;
    const double skipped_scan = best_of([&] { skipped_events = bare_scan(skipped); });
    const double skipped_time = best_of([&] { read_ok(skipped); });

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

    double slowest = 0;
    const char *slowest_name = "";
    // Slowest among the shapes that must be read, and among those refused.
    double slowest_of[2] = {0, 0};
    std::vector<std::pair<const Hard *, double>> hard_times;
    const std::vector<Hard> hard = hard_shapes();
    for (const Hard &shape : hard) {
        bool read = false;
        const double time = best_of([&] { read = read_ok(shape.text); }, 3);
        if (read != shape.read) {
            std::fprintf(stderr, "%s was %s\n", shape.name, read ? "read" : "refused");
            return 1;
        }
        hard_times.emplace_back(&shape, time);
        slowest_of[read ? 0 : 1] = std::max(slowest_of[read ? 0 : 1], time);
        if (time > slowest) {
            slowest = time;
            slowest_name = shape.name;
        }
    }

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double ratio = read / scan;
    const double heap_ratio = static_cast<double>(peak) / static_cast<double>(feed.text.size());
    std::printf(
        "feed: %.1f MiB, %zu files entries, one with a %.1f MiB skipped value, %zu events\n",
        mib(feed.text.size()), feed.files, mib(kSkippedSize), events);
    std::printf("bare libyaml event scan: %8.1f ms (best of %d)\n", scan * 1e3, kRounds);
    std::printf("read_manifest:           %8.1f ms (best of %d)\n", read * 1e3, kRounds);
    std::printf("ratio: %.2f (target: at most %.2f) %s\n", ratio, kMaxRatio,
                verdict(ratio <= kMaxRatio));
    std::printf("peak heap of read_manifest: %.1f MiB, %.1f bytes per event, %.2f x the text "
                "(target: at most %.2f) %s\n",
                mib(peak), static_cast<double>(peak) / static_cast<double>(events), heap_ratio,
                kMaxHeapPerTextByte, verdict(heap_ratio <= kMaxHeapPerTextByte));

    const double skipped_ratio = skipped_time / skipped_scan;
    std::printf("\nfeed: %.1f MiB, its bulk one skipped flow value of small items, %zu events\n",
                mib(skipped.size()), skipped_events);
    std::printf("bare libyaml event scan: %8.1f ms (best of %d)\n", skipped_scan * 1e3, kRounds);
    std::printf("read_manifest:           %8.1f ms (best of %d)\n", skipped_time * 1e3, kRounds);
    std::printf("ratio: %.2f (target: at most %.2f) %s\n", skipped_ratio, kMaxRatio,
                verdict(skipped_ratio <= kMaxRatio));
    std::printf("peak resident size grew by %.1f MiB while reading it (target: at most %.0f) %s\n",
                skipped_growth, kMaxSkippedGrowthMiB,
                verdict(skipped_growth <= kMaxSkippedGrowthMiB));

    std::printf("\n5,000 flow levels read in %.1f ms; 200,000 refused in %.1f ms (target: under "
                "1000) %s\n",
                read_nested * 1e3, refuse_nested * 1e3, verdict(refuse_nested < 1.0));
    for (const auto &[shape, time] : hard_times)
        std::printf("%-44s %s in %7.1f ms (best of 3)\n", shape->name,
                    shape->read ? "read   " : "refused", time * 1e3);
    std::printf("slowest of these: %s, %.2f s (target: at most %.1f) %s\n", slowest_name, slowest,
                kMaxBusySeconds, verdict(slowest <= kMaxBusySeconds));
    // The refused cost no more than the feeds the budget has to let through.
    std::printf("slowest refused / slowest read: %.2f\n", slowest_of[1] / slowest_of[0]);
    std::printf("\npeak resident size of the process: %.1f MiB\n",
                static_cast<double>(usage.ru_maxrss) / 1024.0);
    return 0;
}
