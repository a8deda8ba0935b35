// Many callers at once: one worker per run, and no torn status record. This
// program runs again under the thread sanitizer.
#include "command_call.hpp"
#include "main/commands.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace {

using nlohmann::json;
using testing_support::CommandCaller;

const json kStartArgs = {{"desktop", true}, {"autostart", true}, {"lang", "en"}};

TEST(Concurrency, ManyStartsAtOnceStartExactlyOneWorker) {
    CommandCaller caller;
    // Counts entries into the job. The job spins until release, so the first run is still active
    // while every other start arrives.
    std::atomic<int> launches = 0;
    std::atomic<bool> release = false;
    setup::CommandSeams seams;
    seams.job = [&](std::shared_ptr<engine::Shared>, bool, bool,
                    std::string) -> engine::Result<void> {
        ++launches;
        while (!release)
            std::this_thread::yield();
        return {};
    };

    std::vector<std::thread> threads;
    // go holds all eight threads at a barrier so that their 400 start calls (8 × 50) overlap as
    // much as possible.
    std::atomic<bool> go = false;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            while (!go)
                std::this_thread::yield();
            for (int i = 0; i < 50; ++i)
                caller.call("start", kStartArgs, seams);
        });
    go = true;
    for (auto &thread : threads)
        thread.join();
    // The job is released only after all callers have joined, so every start was made while the
    // single run was active.
    release = true;
    caller.wait_for_the_run_to_end();
    EXPECT_EQ(launches, 1);
    EXPECT_FALSE(caller.shared().running);
}

TEST(Concurrency, StatusPolledDuringARunNeverSeesATornRecord) {
    CommandCaller caller;
    // The job writes records whose fields all come from one counter.
    setup::CommandSeams seams;
    seams.job = [](std::shared_ptr<engine::Shared> shared, bool, bool,
                   std::string) -> engine::Result<void> {
        // Each record is written whole under status_mutex. The short sleep between writes gives
        // the poller many chances to read mid-run.
        for (std::uint64_t i = 1; i <= 3000; ++i) {
            {
                std::lock_guard lock(shared->status_mutex);
                const auto text = std::to_string(i);
                shared->status = {"download", i, i, double(i), double(i), text, text};
            }
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
        // Ending in an error gives the poll loop a record it can stop on, with a detail it can
        // recognise.
        return std::unexpected(engine::InstallError{"network", "end"});
    };
    caller.call("start", kStartArgs, seams);
    int polls = 0;
    for (;;) {
        auto answer = caller.call("status");
        ASSERT_TRUE(answer.answer && answer.answer->ok);
        auto status = json::parse(answer.answer->payload);
        ++polls;
        if (status["phase"] == "error") {
            EXPECT_EQ(status["detail"], "end");
            break;
        }
        // An empty code means the reset record written by start before the job's first write. Any
        // other record must have every field equal to one i, or it was torn.
        if (status["code"] != "") {
            const auto i = status["done"].get<std::uint64_t>();
            EXPECT_EQ(status["total"], i);
            EXPECT_EQ(status["speed"].get<double>(), double(i));
            EXPECT_EQ(status["eta"].get<double>(), double(i));
            EXPECT_EQ(status["code"], std::to_string(i));
            EXPECT_EQ(status["detail"], std::to_string(i));
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // At least one status was read before the run ended, so reads did overlap the job's writes.
    EXPECT_GT(polls, 1);
    caller.wait_for_the_run_to_end();
    EXPECT_FALSE(caller.shared().running);
}

} // namespace
