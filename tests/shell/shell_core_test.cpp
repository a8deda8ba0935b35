// The shell's portable core without a window: answers given once from any
// thread, the blocking pool, the argument helpers, managed state, languages.
#include "shell/blocking_pool.hpp"
#include "shell/invocation.hpp"
#include "shell/languages.hpp"
#include "shell/responder.hpp"
#include "shell/state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Json = nlohmann::json;
using shell::Answer;
using shell::Responder;

// Collects what a responder delivers, from whichever thread.
struct Deliveries {
    // The mutex guards answers because a responder may deliver from any thread, as in the racing
    // test.
    std::mutex mutex;
    std::vector<Answer> answers;

    Responder responder() {
        return Responder([this](Answer answer) {
            std::lock_guard lock(mutex);
            answers.push_back(std::move(answer));
        });
    }
};

// A Json value is written with sorted keys, so {"b":1,"a":null} becomes {"a":null,"b":1}, whereas
// resolve_json keeps the text as written. Text that is not JSON turns into a rejection. The
// invalid byte 0xFF is replaced by U+FFFD. Only the first answer counts, whatever follows.
TEST(Responder, DeliversTheFirstAnswerOnlyInItsTextForm) {
    struct Case {
        const char *name;
        std::function<void(const Responder &)> answer;
        bool ok;
        std::string payload;
    };
    const Case cases[] = {
        {"value",
         [](const Responder &r) {
             r.resolve(Json{{"b", 1}, {"a", nullptr}});
         },
         true, R"({"a":null,"b":1})"},
        {"null", [](const Responder &r) { r.resolve(nullptr); }, true, "null"},
        {"written JSON keeps its order",
         [](const Responder &r) { r.resolve_json(R"({"z":1,"a":2})"); }, true, R"({"z":1,"a":2})"},
        {"not JSON", [](const Responder &r) { r.resolve_json("{oops"); }, false,
         "the command answered with a text that is not JSON"},
        {"error text", [](const Responder &r) { r.reject("network"); }, false, "network"},
        {"bad UTF-8 is replaced", [](const Responder &r) { r.resolve(std::string("a\xff")); }, true,
         "\"a\xEF\xBF\xBD\""},
        {"second answer ignored",
         [](const Responder &r) {
             r.reject("first");
             r.resolve(1);
             r.reject("third");
         },
         false, "first"},
    };
    for (const Case &c : cases) {
        Deliveries deliveries;
        {
            Responder responder = deliveries.responder();
            c.answer(responder);
            EXPECT_TRUE(responder.answered()) << c.name;
        }
        ASSERT_EQ(deliveries.answers.size(), 1u) << c.name;
        EXPECT_EQ(deliveries.answers[0].ok, c.ok) << c.name;
        EXPECT_EQ(deliveries.answers[0].payload, c.payload) << c.name;
    }
}

// Copies share one call: the rejection is delivered only when the last copy is destroyed, and only
// once.
TEST(Responder, ACallDroppedUnansweredIsRejectedOnceWhenItsLastCopyGoes) {
    Deliveries deliveries;
    {
        Responder responder = deliveries.responder();
        Responder copy = responder;
        { Responder another = copy; }
        EXPECT_TRUE(deliveries.answers.empty()) << "copies are still alive";
    }
    ASSERT_EQ(deliveries.answers.size(), 1u);
    EXPECT_FALSE(deliveries.answers[0].ok);
    EXPECT_EQ(deliveries.answers[0].payload, "the command ended without an answer");
}

// Eight threads each try to resolve with their own index. Which index wins is not checked, only
// that exactly one answer arrives. Fifty rounds give the race more chances to show.
TEST(Responder, RacingAnswersFromManyThreadsDeliverExactlyOne) {
    for (int round = 0; round < 50; ++round) {
        Deliveries deliveries;
        {
            Responder responder = deliveries.responder();
            std::vector<std::thread> threads;
            for (int i = 0; i < 8; ++i)
                threads.emplace_back([responder, i] { responder.resolve(i); });
            for (auto &thread : threads)
                thread.join();
        }
        ASSERT_EQ(deliveries.answers.size(), 1u) << "round " << round;
        EXPECT_TRUE(deliveries.answers[0].ok);
    }
}

// Jobs that wait until the test lets them go.
struct Gate {
    // running counts the jobs inside pass and most records the highest count seen. Every job
    // blocks in pass until release opens the gate, and pass notifies so that wait_for_running can
    // see the count rise.
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0;
    int most = 0;
    bool open = false;

    void pass() {
        std::unique_lock lock(mutex);
        ++running;
        most = std::max(most, running);
        changed.notify_all();
        changed.wait(lock, [this] { return open; });
        --running;
    }
    // Gives false after ten seconds so the test fails rather than hangs.
    bool wait_for_running(int count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return running == count; });
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};

// Seven jobs go to a pool of three, and once three are running the gate opens. A peak of exactly
// three shows the limit is both reached and never passed. Destroying the pool waits for the queued
// jobs, so all seven are counted.
TEST(BlockingPool, RunsJobsOffTheCallingThreadAtMostItsLimitAtOnce) {
    Gate gate;
    std::atomic<int> done = 0;
    std::atomic<bool> on_caller = false;
    auto caller = std::this_thread::get_id();
    {
        shell::BlockingPool pool(3);
        for (int i = 0; i < 7; ++i)
            ASSERT_TRUE(pool.spawn([&] {
                // The OR keeps on_caller true once any job has run on the calling thread.
                on_caller = on_caller || std::this_thread::get_id() == caller;
                gate.pass();
                ++done;
            }));
        ASSERT_TRUE(gate.wait_for_running(3)) << "three jobs start at once";
        gate.release();
    } // the pool's end waits for the queued jobs
    EXPECT_EQ(done, 7);
    EXPECT_EQ(gate.most, 3);
    EXPECT_FALSE(on_caller);
}

// With one worker, the second job can run only if that worker survives the first job's exception.
TEST(BlockingPool, AJobThatThrowsEndsOnlyItself) {
    std::atomic<int> done = 0;
    {
        shell::BlockingPool pool(1);
        pool.spawn([] { throw std::runtime_error("broken job"); });
        pool.spawn([&] { ++done; });
    }
    EXPECT_EQ(done, 1);
}

// A value is resolved as JSON text and an error string rejects as is, while an exception rejects
// with a prefix added to its message.
TEST(BlockingPool, AnswerFromPoolRejectsAJobThatThrowsWithItsDescription) {
    struct Case {
        const char *name;
        std::function<std::expected<std::string, std::string>()> job;
        bool ok;
        std::string payload;
    };
    const Case cases[] = {
        {"answer", [] { return std::expected<std::string, std::string>(R"({"v":1})"); }, true,
         R"({"v":1})"},
        {"code word", [] { return std::expected<std::string, std::string>(std::unexpect, "io"); },
         false, "io"},
        {"throws",
         []() -> std::expected<std::string, std::string> { throw std::runtime_error("gone"); },
         false, "the blocking job failed: gone"},
    };
    for (const Case &c : cases) {
        Deliveries deliveries;
        {
            shell::BlockingPool pool(2);
            // No state is given here, only the pool. The pool's scope ends before counting, so the
            // job has finished by then.
            shell::Invocation call{"prepare", Json::object(), deliveries.responder(), nullptr,
                                   &pool};
            shell::answer_from_pool(call, c.job);
        }
        ASSERT_EQ(deliveries.answers.size(), 1u) << c.name;
        EXPECT_EQ(deliveries.answers[0].ok, c.ok) << c.name;
        EXPECT_EQ(deliveries.answers[0].payload, c.payload) << c.name;
    }
}

// Integers convert to double but doubles do not convert to int64. The largest 64-bit unsigned
// value does not fit int64, and a negative number does not fit uint64. A null counts as absent
// even when asked for as Json. Arguments that are not an object hold no keys at all.
TEST(Arguments, TakeTheirTypeOrGiveTheShellsArgumentError) {
    const Json args = {
        {"flag", true}, {"name", "ru"},       {"count", 3},     {"negative", -4},
        {"ratio", 0.5}, {"nothing", nullptr}, {"list", {1, 2}}, {"huge", 18446744073709551615ull}};
    auto error = [](const char *key, const char *expected, const Json &found) {
        return shell::argument_type_error("start", key, expected, found);
    };
    EXPECT_EQ(shell::arg_of<bool>("start", args, "flag"), true);
    EXPECT_EQ(shell::arg_of<bool>("start", args, "name").error(), error("name", "a boolean", "ru"));
    EXPECT_EQ(shell::arg_of<bool>("start", args, "nothing").error(),
              error("nothing", "a boolean", nullptr));
    EXPECT_EQ(shell::arg_of<bool>("start", args, "desktop").error(),
              shell::missing_argument_error("start", "desktop"));
    EXPECT_EQ(shell::arg_of<std::string>("start", args, "name"), "ru");
    EXPECT_EQ(shell::arg_of<std::string>("start", args, "count").error(),
              error("count", "a string", 3));
    EXPECT_EQ(shell::arg_of<std::int64_t>("start", args, "negative"), -4);
    EXPECT_EQ(shell::arg_of<std::int64_t>("start", args, "count"), 3);
    EXPECT_FALSE(shell::arg_of<std::int64_t>("start", args, "ratio"));
    EXPECT_FALSE(shell::arg_of<std::int64_t>("start", args, "huge")) << "does not fit";
    EXPECT_EQ(shell::arg_of<std::uint64_t>("start", args, "huge"), 18446744073709551615ull);
    EXPECT_FALSE(shell::arg_of<std::uint64_t>("start", args, "negative"));
    EXPECT_EQ(shell::arg_of<double>("start", args, "ratio"), 0.5);
    EXPECT_EQ(shell::arg_of<double>("start", args, "count"), 3.0);
    EXPECT_EQ(shell::arg_of<Json>("start", args, "list"), (Json{1, 2}));
    EXPECT_FALSE(shell::arg_of<Json>("start", args, "nothing"));
    EXPECT_EQ(shell::arg_of<bool>("start", Json::array(), "flag").error(),
              shell::missing_argument_error("start", "flag"))
        << "arguments that are no object hold nothing";
}

// State is keyed by type: a second value of the same type is refused and the first is kept. An
// unmanaged type gives null, or, through managed_state, the shell's error text naming the command.
TEST(ManagedState, IsKeyedByTypeAndKeepsTheFirstValue) {
    struct Shared {
        int value;
    };
    struct Other {};
    shell::ManagedState state;
    auto first = std::make_shared<Shared>(Shared{1});
    EXPECT_TRUE(state.manage(first));
    EXPECT_FALSE(state.manage(std::make_shared<Shared>(Shared{2})));
    EXPECT_EQ(state.get<Shared>(), first);
    EXPECT_EQ(state.get<Other>(), nullptr);

    Deliveries deliveries;
    shell::Invocation call{"status", Json::object(), deliveries.responder(), &state, nullptr};
    EXPECT_EQ(*shell::managed_state<Shared>(call), first);
    EXPECT_EQ(shell::managed_state<Other>(call).error(),
              "command status: the state it needs is not managed by the shell");
    // Answering here means the responder's end delivers no dropped-call rejection.
    call.responder.resolve(nullptr);
}

// Underscores become hyphens, and the encoding after '.' and the modifier after '@' are dropped.
// Repeats keep only their first place, and "C" and "POSIX" give no tag. For example,
// "de_AT.UTF-8", "de_AT", "de.UTF-8" and "de" give "de-AT" and "de".
TEST(Languages, LocaleNamesBecomeLanguageTagsInTheirOrder) {
    struct Case {
        std::vector<const char *> names;
        std::vector<std::string> tags;
    };
    const Case cases[] = {
        {{"de_AT.UTF-8", "de_AT", "de.UTF-8", "de", "C.UTF-8", "C"}, {"de-AT", "de"}},
        {{"sr_RS@latin", "sr_RS", "sr@latin", "sr", "C"}, {"sr-RS", "sr"}},
        {{"zh_TW", "zh", "en_GB", "en", "C"}, {"zh-TW", "zh", "en-GB", "en"}},
        {{"C"}, {}},
        {{"POSIX", "C"}, {}},
        {{}, {}},
    };
    // The failure message names the first locale, or nothing for the empty case.
    for (const Case &c : cases)
        EXPECT_EQ(shell::web_languages(c.names), c.tags) << (c.names.empty() ? "" : c.names[0]);
}

} // namespace
