#include "drive/audio.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "numeric.hpp"

namespace korvath {
namespace {

constexpr float kSmoothingTime = 0.015f;  // s
constexpr float kLiftWindow = 0.6f;       // s after a lift in which pops may fire
constexpr float kClosedThrottle = 0.05f;
constexpr float kPopDelay = 0.15f;        // s the throttle must be closed before a pop
constexpr float kPopRpm = 4500.0f;
constexpr float kPopChance = 0.9993f;     // a pop fires when |noise| exceeds this
constexpr float kPopDecay = 0.012f;       // s
// The output never quite reaches 0.95: tanh rounds to 1 in floats for large arguments.
const float kOutputLimit = std::nextafter(0.95f, 0.0f);

// The harmonics as multiples m of theta = pi x crank_phase (order = m / 2), with their
// phases. The weights follow the load and the revs (harmonic_weights).
constexpr int kHarmonics = 8;
constexpr std::array<int, kHarmonics> kMultiple{1, 3, 6, 9, 12, 15, 18, 24};
constexpr std::array<float, kHarmonics> kPhase{0.0f, 1.3f, 2.6f, 3.9f, 5.2f, 6.5f, 7.8f, 9.1f};

struct Complex {
    float re, im;
};
Complex mul(Complex a, Complex b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }

// p mod period for a phase that moved by less than a period (one subtraction), or by any
// amount (fmod), never negative.
float wrap_phase(float p, float period) {
    if (p >= period) p -= period;
    if (p >= period || p < 0.0f) {
        p = std::fmod(p, period);
        if (p < 0.0f) p += period;
    }
    return p;
}

// tanh through one exponential: glibc's tanhf goes through expm1f, which cost more than
// the rest of a sample. Odd by construction, exactly 0 at 0, 1 once e^(2|x|) overflows;
// absolute error about 1e-7.
float soft_clip(float x) {
    const float e = std::exp(2.0f * std::fabs(x));
    return std::copysign(1.0f - 2.0f / (e + 1.0f), x);
}

template <class T, class Convert>
void fill_interleaved(SynthFeed& feed, std::span<T> out, Convert convert) {
    const std::size_t c = feed.channels;
    if (c == 0 || feed.scratch.empty()) {
        std::fill(out.begin(), out.end(), T{});
        return;
    }
    const std::size_t block = std::min(feed.scratch.size(), kSynthScratchFrames);
    std::size_t done = 0;
    while (done < out.size()) {
        const std::size_t m = std::min(out.size() - done, c * block);
        const std::size_t frames = m / c;
        if (frames == 0) break;
        synth_engine_block(feed.synth, std::span<float>(feed.scratch.data(), frames));
        T* dst = out.data() + done;
        for (std::size_t j = 0; j < frames; ++j) {
            const T v = convert(feed.scratch[j]);
            for (std::size_t k = 0; k < c; ++k) *dst++ = v;
        }
        done += frames * c;
    }
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(done), out.end(), T{});
}

}  // namespace

std::uint32_t xorshift32(std::uint32_t& state) {
    std::uint32_t x = state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    state = x;
    return x;
}

float noise_sample(std::uint32_t& state) {
    // In double: a float cannot hold every 32-bit value, and u must stay below 1.
    const double u = static_cast<double>(xorshift32(state)) / 4294967296.0;
    return static_cast<float>(2.0 * u - 1.0);
}

BandPassCoeffs band_pass_coeffs(float freq, float sample_rate, float two_q) {
    const float w = kTwoPi * std::min(freq / sample_rate, 0.45f);
    const float alpha = std::sin(w) / two_q;
    const float norm = 1.0f / (1.0f + alpha);
    return {alpha * norm, 2.0f * std::cos(w) * norm, (1.0f - alpha) * norm};
}

float band_pass_step(BandPass& f, const BandPassCoeffs& c, float x) {
    const float y = c.gain * (x - f.x2) + c.fb1 * f.y1 - c.fb2 * f.y2;
    f.x2 = f.x1;
    f.x1 = x;
    f.y2 = f.y1;
    f.y1 = y;
    return y;
}

float squeal_level(float slip, float speed) {
    return std::clamp((slip - 1.2f) / 3.0f, 0.0f, 1.0f) * std::min(speed / 4.0f, 1.0f);
}

EngineSynth new_engine_synth(std::shared_ptr<const DriveAudioParams> params, float sample_rate) {
    EngineSynth synth;
    synth.params = std::move(params);
    synth.sample_rate = sample_rate > 0.0f && std::isfinite(sample_rate) ? sample_rate : 48000.0f;
    return synth;
}

void synth_engine_block(EngineSynth& s, std::span<float> out) {
    if (out.empty()) return;
    float t_rpm = 0.0f, t_throttle = 0.0f, t_speed = 0.0f, t_slip = 0.0f, t_volume = 0.0f;
    if (s.params) {
        t_rpm = finite_or_zero(s.params->rpm.load(std::memory_order_relaxed));
        t_throttle = finite_or_zero(s.params->throttle.load(std::memory_order_relaxed));
        t_speed = finite_or_zero(s.params->speed.load(std::memory_order_relaxed));
        t_slip = finite_or_zero(s.params->slip.load(std::memory_order_relaxed));
        t_volume = finite_or_zero(s.params->volume.load(std::memory_order_relaxed));
    }
    const float sr = s.sample_rate;
    const float dt = 1.0f / sr;
    const float k = 1.0f - std::exp(-dt / kSmoothingTime);
    const BandPassCoeffs pop_c = band_pass_coeffs(380.0f, sr, 2.4f);
    const BandPassCoeffs squeal_c = band_pass_coeffs(1100.0f, sr, 12.0f);
    const float pop_keep = 1.0f - dt / kPopDecay;
    std::array<Complex, kHarmonics> phase_turn{};
    for (int h = 0; h < kHarmonics; ++h) phase_turn[h] = {std::cos(kPhase[h]), std::sin(kPhase[h])};

    float voice_x = -1.0f;  // no x yet
    BandPassCoeffs noise_c;
    float lowpass_keep = 0.0f;

    for (float& sample : out) {
        // 1. Smoothing; a lift of the throttle arms the pops.
        s.rpm += (t_rpm - s.rpm) * k;
        if (t_throttle < kClosedThrottle && s.throttle >= kClosedThrottle) s.lift_timer = kLiftWindow;
        s.throttle += (t_throttle - s.throttle) * k;
        s.speed += (t_speed - s.speed) * k;
        s.slip += (t_slip - s.slip) * k;
        s.volume += (t_volume - s.volume) * k;

        // 2. Engine quantities.
        const float f0 = s.rpm / 60.0f;
        const float x = std::clamp(s.rpm / 8400.0f, 0.0f, 1.2f);
        s.crank_phase = wrap_phase(s.crank_phase + dt * f0, 2.0f);
        const float load = 0.35f + 0.65f * s.throttle;
        const float low = 1.0f - 0.65f * std::min(x, 1.0f);

        // 3. Harmonics: the powers of e^(i theta) give every multiple from one sine and cosine.
        const float theta = kPi * s.crank_phase;
        const Complex z1{std::cos(theta), std::sin(theta)};
        const Complex z2 = mul(z1, z1);
        const Complex z3 = mul(z2, z1);
        const Complex z6 = mul(z3, z3);
        const Complex z9 = mul(z6, z3);
        const Complex z12 = mul(z6, z6);
        const Complex z15 = mul(z12, z3);
        const Complex z18 = mul(z9, z9);
        const Complex z24 = mul(z12, z12);
        const std::array<Complex, kHarmonics> zs{z1, z3, z6, z9, z12, z15, z18, z24};
        const std::array<float, kHarmonics> weight{0.12f * low,        0.38f * low, 1.0f,        0.42f * load * low,
                                                   0.62f * load,       0.18f * load * low, 0.3f * load, 0.14f * load};
        // Higher multiples come later, so the sounding ones are a prefix of the table.
        float harmonics = 0.0f;
        for (int h = 0; h < kHarmonics && harmonic_active(0.5f * static_cast<float>(kMultiple[h]), f0, sr); ++h) {
            // sin(m theta + phase)
            harmonics += weight[h] * (zs[h].im * phase_turn[h].re + zs[h].re * phase_turn[h].im);
        }

        // 4. Timers.
        s.lift_timer = std::max(s.lift_timer - dt, 0.0f);
        s.closed_time = s.throttle < kClosedThrottle ? s.closed_time + dt : 0.0f;

        // 5. Engine noise, pulsing with the firing (sin(2 pi 3 crank_phase) = sin(6 theta)).
        const float pulse = 0.5f + 0.5f * z6.im;
        if (x != voice_x) {  // the coefficients that follow the revs, kept while they hold still
            voice_x = x;
            noise_c = band_pass_coeffs(900.0f + 1300.0f * x, sr, 1.4f);
            lowpass_keep = std::exp(-kTwoPi * (9000.0f - 6200.0f * std::min(x, 1.0f)) * dt);
        }
        const float y = band_pass_step(s.engine_noise, noise_c, noise_sample(s.noise_state));
        const float noise = (1.0f - 0.6f * std::clamp(x - 0.3f, 0.0f, 0.7f)) * 1.6f * (pulse + 0.4f) * y * s.throttle;

        // 6. Engine voice through two low-pass stages.
        const float raw =
            (0.45f * x + 0.55f) * soft_clip(harmonics * 0.45f * (1.6f * s.throttle + 0.9f)) + noise;
        s.lp1 += (raw - s.lp1) * (1.0f - lowpass_keep);
        s.lp2 += (s.lp1 - s.lp2) * (1.0f - lowpass_keep);

        // 7. Pops, only between 0.15 s and the end of the lift window, above 4500 rpm.
        if (s.lift_timer > 0.0f && s.closed_time > kPopDelay && s.rpm > kPopRpm &&
            std::fabs(noise_sample(s.noise_state)) > kPopChance) {
            s.pop_amp = 0.9f;
        }

        // 8. Pop, squeal noise and rumble.
        const float n_pop = noise_sample(s.noise_state);
        const float n_sq = noise_sample(s.noise_state);
        const float n_wob = noise_sample(s.noise_state);
        const float p = band_pass_step(s.pop, pop_c, s.pop_amp * n_pop);
        s.pop_amp *= pop_keep;
        const float q = band_pass_step(s.squeal, squeal_c, n_sq);
        s.wobble += 0.02f * (n_wob - s.wobble);

        // 9. Squeal: a tone near 980 Hz jittering up by at most 36 Hz.
        const float sq = squeal_level(s.slip, s.speed);
        s.squeal_phase = wrap_phase(s.squeal_phase + dt * (980.0f + 0.3f * 120.0f * std::fabs(n_sq)), 1.0f);

        // 10. Mix.
        const float rumble = std::min((s.speed / 70.0f) * (s.speed / 70.0f), 1.5f);
        const float mix = 0.62f * (3.0f * p + s.lp2) + 0.5f * sq * (0.25f * std::sin(kTwoPi * s.squeal_phase) + 2.0f * q) +
                          1.4f * rumble * s.wobble;
        sample = std::clamp(0.95f * soft_clip(s.volume * mix), -kOutputLimit, kOutputLimit);
    }
}

std::int32_t sample_to_i32(float v) {
    if (v != v) return 0;
    // 2^31 x v in double is exact for every float; the cast truncates toward zero.
    const double scaled = static_cast<double>(v) * 2147483648.0;
    if (scaled >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    if (scaled <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(scaled);
}

std::int16_t sample_to_i16(float v) {
    if (v != v) return 0;
    return static_cast<std::int16_t>(std::clamp(v * 32768.0f, -32768.0f, 32767.0f));
}

void fill_f32(SynthFeed& feed, std::span<float> out) {
    fill_interleaved(feed, out, [](float v) { return v; });
}

void fill_i32(SynthFeed& feed, std::span<std::int32_t> out) { fill_interleaved(feed, out, sample_to_i32); }

void fill_i16(SynthFeed& feed, std::span<std::int16_t> out) { fill_interleaved(feed, out, sample_to_i16); }

}  // namespace korvath
