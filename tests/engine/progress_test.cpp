/*
 * Drives engine::report_progress with a fake clock and checks the InstallStatus it leaves in
 * Shared. Meter holds all the state the call reads and writes, so each report on one Meter sees
 * the previous sample time and speed.
 */
#include "engine/download.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

struct Meter {
    engine::Shared shared;
    engine::SpeedMeter meter;
    std::uint64_t base = 0;
    platform::MonotonicTime now{};
    engine::JobSeams seams;

    explicit Meter(std::uint64_t total) : total(total) {
        // The clock reads the member now through the captured this, so a Meter must stay where it
        // was built; a copy would still read the original's clock.
        seams.now = [this] { return now; };
        meter.last_time = now;
    }
    std::uint64_t total;

    engine::InstallStatus report(std::uint64_t bytes) {
        engine::report_progress({base, meter, shared, total, seams}, bytes);
        return shared.status;
    }
};

TEST(ReportProgress, SamplesEveryQuarterSecondAndSmooths) {
    Meter m(10000);
    struct Step {
        std::chrono::milliseconds advance;
        std::uint64_t bytes;
        double speed;
        double eta;
    };
    // Each sample is mixed as 0.7 of the old speed plus 0.3 of the new, and eta is (total - done)
    // / speed. For example, the fourth row samples 2000 B over 0.5 s, which is 4000 B/s, so eta is
    // 7000 / 4000 = 1.75.
    const Step steps[] = {
        {100ms, 500, 0.0, 0.0},       // too soon for a sample: no speed, no estimate
        {150ms, 1000, 4000.0, 2.25},  // first sample, unsmoothed: 1000 B in 0.25 s
        {100ms, 1500, 4000.0, 2.125}, // between samples done and eta move, speed stays
        {400ms, 3000, 0.7 * 4000 + 0.3 * 4000, 1.75},
        {500ms, 3000, 0.7 * 4000, 7000.0 / 2800},  // nothing new: the sample counts 0
        {1000ms, 1000, 0.7 * 2800, 9000.0 / 1960}, // restarted from 0: done fell back, sample 0
    };
    for (const auto &step : steps) {
        m.now += step.advance;
        auto status = m.report(step.bytes);
        EXPECT_EQ(status.done, step.bytes);
        EXPECT_DOUBLE_EQ(status.speed, step.speed) << step.bytes;
        EXPECT_DOUBLE_EQ(status.eta, step.eta) << step.bytes;
    }
}

TEST(ReportProgress, BaseCountsAndEtaIsZeroPastTheTotal) {
    Meter m(100);
    m.base = 80;
    // done is base plus bytes, 80 + 40 = 120, over 1 s, which gives 120 B/s; that passes the total
    // of 100, so eta is 0.
    m.now += 1s;
    auto status = m.report(40);
    EXPECT_EQ(status.done, 120u);
    EXPECT_DOUBLE_EQ(status.speed, 120.0);
    EXPECT_EQ(status.eta, 0.0);

    Meter no_total(0);
    no_total.now += 1s;
    EXPECT_EQ(no_total.report(10).eta, 0.0);
}

TEST(ReportProgress, ClockGoingBackwardsTakesNoSample) {
    Meter m(1000);
    // The clock now stands 1 s before last_time, so done is updated but no speed is computed.
    m.now -= 1s;
    auto status = m.report(100);
    EXPECT_EQ(status.speed, 0.0);
    EXPECT_EQ(status.done, 100u);
}

TEST(ReportProgress, LeavesPhaseTotalAndCodeAlone) {
    Meter m(1000);
    // report_progress writes only done, speed and eta: total stays 555 although the Meter passes
    // 1000.
    m.shared.status = {"download", 0, 555, 0, 0, "", ""};
    m.now += 1s;
    auto status = m.report(10);
    EXPECT_EQ(status.phase, "download");
    EXPECT_EQ(status.total, 555u);
}

} // namespace
