/*
 * Tests the engine synth by rendering samples and measuring them: power at one frequency, largest
 * step between neighbours, peak level, and state such as pop_amp. A Rig ties a synth to the
 * parameters it reads. The synth glides toward new parameters instead of jumping, so most
 * measurements come after a stretch of sound that is thrown away. The device fills are compared
 * with a twin synth rendered directly, which works because two new synths with the same parameters
 * give identical samples.
 */
#include "drive/audio.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace korvath {
namespace {

constexpr float kRate = 48000.0f;

struct Rig {
    // Must be declared before synth: members are initialised in this order, and the synth is built
    // from this pointer.
    std::shared_ptr<DriveAudioParams> params = std::make_shared<DriveAudioParams>();
    EngineSynth synth = new_engine_synth(params, kRate);

    void set(float rpm, float throttle, float speed = 0.0f, float slip = 0.0f, float volume = kDriveVolume) {
        params->rpm = rpm;
        params->throttle = throttle;
        params->speed = speed;
        params->slip = slip;
        params->volume = volume;
    }
    // The synth keeps its state between calls, so a first run can settle the smoothing and a
    // second one measure. The last block is shorter if the length is no multiple of block.
    std::vector<float> run(float seconds, std::size_t block = 480) {
        std::vector<float> out(static_cast<std::size_t>(seconds * kRate));
        for (std::size_t i = 0; i < out.size(); i += block) {
            synth_engine_block(synth, std::span<float>(out).subspan(i, std::min(block, out.size() - i)));
        }
        return out;
    }
};

// Power of the signal at one frequency (Goertzel).
double goertzel(const std::vector<float>& x, double freq) {
    // The angle the tone advances in one sample: 300 Hz at 48 kHz gives about 0.039 radians.
    const double w = 2.0 * 3.141592653589793 * freq / kRate;
    const double c = 2.0 * std::cos(w);
    double s1 = 0.0, s2 = 0.0;
    for (const float v : x) {
        const double s0 = v + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    // The squared magnitude, not divided by the length, so it grows with the number of samples.
    // Compare only signals of equal length.
    return s1 * s1 + s2 * s2 - c * s1 * s2;
}

float largest_step(const std::vector<float>& x) {
    float best = 0.0f;
    // Starting at 1 keeps empty and one-sample inputs valid; they give 0.
    for (std::size_t i = 1; i < x.size(); ++i) best = std::max(best, std::fabs(x[i] - x[i - 1]));
    return best;
}

TEST(EngineSynth, NoiseGeneratorFromItsSeed) {
    std::uint32_t state = kNoiseSeed;
    // The return value is also the new state, as the last of these checks shows, so the sequence
    // continues from call to call.
    EXPECT_EQ(xorshift32(state), 0x510c4619u);
    EXPECT_EQ(xorshift32(state), 0xe02e553eu);
    EXPECT_EQ(xorshift32(state), 0x7bb98f3au);
    EXPECT_EQ(state, 0x7bb98f3au);
    state = kNoiseSeed;
    // The 32-bit value is spread over -1 to 1: 0x510c4619 is about 0.3166 of the full range, which
    // gives about -0.367.
    EXPECT_FLOAT_EQ(noise_sample(state), static_cast<float>(2.0 * 0x510c4619u / 4294967296.0 - 1.0));
}

TEST(EngineSynth, HarmonicsBelowFortyFivePercentOfTheRateOnly) {
    // 8400 rpm is 140 turns a second, and 12 * 140 = 1680. The limit is 3600 Hz at a rate of 8000
    // but only 900 Hz at 2000.
    const float f0 = 8400.0f / 60.0f;  // order 12 sounds at 1680 Hz
    EXPECT_TRUE(harmonic_active(12.0f, f0, 8000.0f));
    EXPECT_FALSE(harmonic_active(12.0f, f0, 2000.0f));
    EXPECT_FALSE(harmonic_active(1.0f, 450.0f, 1000.0f));  // exactly 45 % is left out
}

TEST(EngineSynth, SilentAtVolumeZero) {
    Rig rig;
    rig.set(7000.0f, 1.0f, 40.0f, 5.0f, 0.0f);
    // Exact zero can be asked for because the smoothed volume starts at zero and has nothing to
    // glide toward. Speed and slip are set so that the squeal is covered too.
    for (const float v : rig.run(0.5f)) ASSERT_EQ(v, 0.0f);
}

TEST(EngineSynth, FadesInWithAFifteenMillisecondTimeConstant) {
    Rig rig;
    rig.set(6000.0f, 0.5f);
    // 720 samples are 15 ms, one time constant, after which 1 - 1/e or 63.2 % of the way is
    // covered: about 3793 of 6000 rpm.
    rig.run(720.0f / kRate, 720);
    EXPECT_NEAR(rig.synth.volume, kDriveVolume * (1.0f - std::exp(-1.0f)), 1e-4f);
    EXPECT_NEAR(rig.synth.rpm, 6000.0f * (1.0f - std::exp(-1.0f)), 0.5f);
}

TEST(EngineSynth, StrongestLineAtTheFiringFrequency) {
    Rig rig;
    rig.set(6000.0f, 0.0f);
    rig.run(0.3f);
    const std::vector<float> x = rig.run(1.0f);
    // The crank turns at 100 Hz; the lines lie at the orders 0.5 .. 12 of it.
    const double firing = goertzel(x, 300.0);
    for (const double order : {0.5, 1.5, 4.5, 6.0, 7.5, 9.0, 12.0}) {
        SCOPED_TRACE(order);
        EXPECT_GT(firing, 2.0 * goertzel(x, 100.0 * order));
    }
}

// The times (s after the throttle is released, to the end of the 1 ms block) at which a
// pop fired. A pop sets pop_amp to 0.9, which decays by a third within a block.
std::vector<float> pops_after_release(float rpm, float seconds, std::uint32_t seed) {
    Rig rig;
    // Set before the first block, so that each seed gives its own series of pops. It must not be
    // zero, from which xorshift never gets away.
    rig.synth.noise_state = seed;
    rig.set(rpm, 1.0f);
    rig.run(0.5f);
    rig.set(rpm, 0.0f);
    std::vector<float> fired;
    std::vector<float> block(48);
    for (std::size_t i = 0; i < static_cast<std::size_t>(seconds * 1000.0f); ++i) {
        const float before = rig.synth.pop_amp;
        synth_engine_block(rig.synth, block);
        // Between pops the level only decays, so a rise over a block means that one fired. Two
        // within the same millisecond count as one.
        if (rig.synth.pop_amp > before) fired.push_back(static_cast<float>(i + 1) / 1000.0f);
    }
    return fired;
}

TEST(EngineSynth, PopsOnlyInTheLiftWindowAboveFourThousandFiveHundred) {
    // The smoothed throttle falls below 0.05 this long after the pedal is released; the
    // window of 0.15 .. 0.6 s counts from then.
    const float closed = 0.015f * std::log(20.0f);
    std::size_t in_window = 0;
    for (std::uint32_t seed = 1; seed <= 4; ++seed) {
        SCOPED_TRACE(seed);
        for (const float t : pops_after_release(7000.0f, 1.0f, seed * 7919u)) {
            EXPECT_GE(t, closed + 0.15f);
            // The extra millisecond is there because a pop is dated to the end of its block.
            EXPECT_LE(t, closed + 0.6f + 0.001f);
            ++in_window;
        }
        // 4500 itself does not pop: the engine has to turn faster.
        EXPECT_TRUE(pops_after_release(4500.0f, 2.0f, seed * 7919u).empty());
    }
    // The checks in the loop also hold if nothing pops at all. Pops are random, so the four seeds
    // are counted together.
    EXPECT_GT(in_window, 0u);
}

TEST(EngineSynth, SquealFollowsSlipAndSpeed) {
    EXPECT_EQ(squeal_level(1.2f, 30.0f), 0.0f);
    EXPECT_FLOAT_EQ(squeal_level(4.2f, 4.0f), 1.0f);
    EXPECT_EQ(squeal_level(9.0f, 50.0f), 1.0f);
    EXPECT_EQ(squeal_level(6.0f, 0.0f), 0.0f);
    // Both factors are halfway here: slip (2.7 - 1.2) / 3 = 0.5 and speed 2 / 4 = 0.5, with the
    // product 0.25.
    EXPECT_FLOAT_EQ(squeal_level(2.7f, 2.0f), 0.25f);

    // And it is heard: a sliding car at idle carries a tone near 980 Hz.
    Rig quiet, sliding;
    quiet.set(950.0f, 0.0f, 20.0f, 0.0f);
    sliding.set(950.0f, 0.0f, 20.0f, 5.0f);
    quiet.run(0.3f);
    sliding.run(0.3f);
    EXPECT_GT(goertzel(sliding.run(0.5f), 990.0), 10.0 * goertzel(quiet.run(0.5f), 990.0));
}

// A click is a step larger than the sound makes at either end of a jump: the smoothing
// glides between the two, so no step may exceed 1.5 times the larger of the two steady
// sounds' largest steps (a jump down starts from the louder sound).
TEST(EngineSynth, NoClicksWhenTheInputsJump) {
    struct Row {
        float rpm_from, throttle_from, rpm_to, throttle_to;
    };
    // Plays half a second to get past the fade-in, then measures the next half.
    auto steady_step = [](float rpm, float throttle) {
        Rig steady;
        steady.set(rpm, throttle, 20.0f);
        steady.run(0.5f);
        return largest_step(steady.run(0.5f));
    };
    for (const Row row : {Row{950, 0, 8000, 1}, Row{8000, 1, 950, 0}, Row{950, 1, 8000, 0}, Row{8000, 0, 950, 1}}) {
        SCOPED_TRACE(testing::Message() << row.rpm_from << "/" << row.throttle_from << " -> " << row.rpm_to << "/"
                                        << row.throttle_to);
        const float reference =
            std::max(steady_step(row.rpm_from, row.throttle_from), steady_step(row.rpm_to, row.throttle_to));
        Rig jump;
        jump.set(row.rpm_from, row.throttle_from, 20.0f);
        jump.run(0.5f);
        jump.set(row.rpm_to, row.throttle_to, 20.0f);
        // Recorded from the very first sample after the change, since a click would sit there.
        const float step = largest_step(jump.run(0.5f));
        EXPECT_LE(step, 1.5f * reference);
    }
}

TEST(EngineSynth, RandomSweepsStayInsideTheLimit) {
    Rig rig;
    std::mt19937 rng(12345);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> block(480);  // 10 ms
    float extreme = 0.0f;
    for (int b = 0; b < 6000; ++b) {  // 60 s
        // New random inputs every 50 ms, a little over three time constants: long enough to come
        // close to each target, short enough to stay in motion.
        if (b % 5 == 0) rig.set(9500.0f * u(rng), u(rng), 100.0f * u(rng), 8.0f * u(rng), 0.6f + 0.4f * u(rng));
        synth_engine_block(rig.synth, block);
        for (const float v : block) {
            // Needed before the maximum: std::max(extreme, NaN) returns extreme, so a NaN would go
            // unnoticed.
            ASSERT_TRUE(std::isfinite(v));
            extreme = std::max(extreme, std::fabs(v));
        }
    }
    EXPECT_LT(extreme, 0.95f);
}

TEST(EngineSynth, ParametersThatAreNotNumbersCountAsZero) {
    Rig rig;
    rig.set(std::numeric_limits<float>::quiet_NaN(), 1.0f, std::numeric_limits<float>::infinity());
    for (const float v : rig.run(0.2f)) ASSERT_TRUE(std::isfinite(v));
    // Once the car's numbers are good again the engine is heard.
    rig.set(3000.0f, 0.5f, 10.0f);
    rig.run(0.2f);
    const std::vector<float> x = rig.run(0.2f);
    EXPECT_GT(*std::max_element(x.begin(), x.end()), 0.05f);
}

// ---- Device fills ----

SynthFeed playing_feed(std::uint32_t channels) {
    // Static, so all feeds made here share one set of parameters and a feed and its twin hear the
    // same inputs.
    static const auto params = [] {
        auto p = std::make_shared<DriveAudioParams>();
        p->rpm = 5200.0f;
        p->throttle = 0.8f;
        p->speed = 30.0f;
        p->slip = 3.0f;
        p->volume = kDriveVolume;
        return p;
    }();
    SynthFeed feed;
    feed.synth = new_engine_synth(params, kRate);
    feed.channels = channels;
    return feed;
}

TEST(DeviceFill, StereoFramesCarryOneMonoSampleInBothChannels) {
    SynthFeed feed = playing_feed(2);
    SynthFeed twin = playing_feed(2);
    std::vector<float> out(960);
    fill_f32(feed, out);
    std::vector<float> mono(480);
    synth_engine_block(twin.synth, mono);
    for (std::size_t j = 0; j < 480; ++j) {
        ASSERT_EQ(out[2 * j], mono[j]) << j;
        ASSERT_EQ(out[2 * j + 1], mono[j]) << j;
    }
}

TEST(DeviceFill, LargeBuffersInChunksEqualOneBlock) {
    // 16394 samples are 8197 stereo frames: 4096 + 4096 + 5.
    const std::size_t n = 2 * 4096 * 2 + 10;  // two full chunks and five frames
    SynthFeed feed = playing_feed(2);
    SynthFeed twin = playing_feed(2);
    std::vector<float> out(n, 99.0f);
    fill_f32(feed, out);
    std::vector<float> mono(n / 2);
    synth_engine_block(twin.synth, mono);
    for (std::size_t j = 0; j < n / 2; ++j) ASSERT_EQ(out[2 * j], mono[j]) << j;
    // The synths must also end in the same state, or the next fill would not carry on where this
    // one stopped.
    EXPECT_EQ(feed.synth.crank_phase, twin.synth.crank_phase);

    // Integer forms convert the same samples; a trailing part frame is silence.
    SynthFeed feed16 = playing_feed(3), twin16 = playing_feed(3);
    // 15002 samples hold 5000 frames of three channels and two samples over. The 7s show that
    // these two are really overwritten with zero.
    std::vector<std::int16_t> out16(3 * 5000 + 2, 7);
    fill_i16(feed16, out16);
    std::vector<float> mono16(5000);
    synth_engine_block(twin16.synth, mono16);
    for (std::size_t j = 0; j < 5000; ++j) {
        for (std::size_t c = 0; c < 3; ++c) ASSERT_EQ(out16[3 * j + c], sample_to_i16(mono16[j])) << j;
    }
    EXPECT_EQ(out16[15000], 0);
    EXPECT_EQ(out16[15001], 0);

    // With no channels there is no frame to fill, so the whole buffer has to become silence.
    SynthFeed none = playing_feed(0);
    std::vector<std::int32_t> out32(64, 5);
    fill_i32(none, out32);
    EXPECT_TRUE(std::all_of(out32.begin(), out32.end(), [](std::int32_t v) { return v == 0; }));
}

TEST(DeviceFill, SampleConversions) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(sample_to_i16(0.5f), 16384);
    EXPECT_EQ(sample_to_i16(-0.5f), -16384);
    EXPECT_EQ(sample_to_i16(-1.0f), -32768);
    // 1.0 * 32768 is one more than 16 bits can hold, so it is clamped to 32767, while -1.0 fits
    // exactly.
    EXPECT_EQ(sample_to_i16(1.0f), 32767);
    // 0.9999 * 32768 is about 32764.7, and rounding to nearest would give 32765.
    EXPECT_EQ(sample_to_i16(0.9999f), 32764);  // toward zero
    EXPECT_EQ(sample_to_i16(nan), 0);
    EXPECT_EQ(sample_to_i32(0.5f), 1073741824);
    EXPECT_EQ(sample_to_i32(1.0f), 2147483647);
    // Written as a difference because 2147483648 does not fit in an int, so the lowest value
    // cannot be a plain literal of that type.
    EXPECT_EQ(sample_to_i32(-1.0f), -2147483647 - 1);
    EXPECT_EQ(sample_to_i32(-3.0f), -2147483647 - 1);
    EXPECT_EQ(sample_to_i32(nan), 0);
    EXPECT_EQ(sample_to_i32(-0.75f), -1610612736);
}

}  // namespace
}  // namespace korvath
