#pragma once
// The engine and tyre sound of the test drive, synthesised in real time from five shared
// numbers: a sum of crank harmonics through a soft clipper plus band-passed noise pulsing
// with the crank, low-passed with a cutoff that falls with the revs; exhaust pops after
// the throttle closes at high revs; tyre squeal while the tyres slide; and a wandering
// rumble that grows with the square of the speed.
//
// The band-pass filters are the audio-EQ-cookbook band-pass with 0 dB peak gain (Robert
// Bristow-Johnson's cookbook formulae). The noise is a 32-bit xorshift (Marsaglia).
//
// The synthesiser runs on the audio device's thread; the drive view writes the parameters
// on the UI thread. Neither blocks the other, and producing samples never locks or
// allocates. No SDL here: the device side is src/drive/audio_output.hpp.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace korvath {

// Shared by the UI thread and the audio callback through a reference-counted handle. Each
// cell is written and read with relaxed ordering and no lock: a reader may see a mix of two
// frames' values, which the synthesiser's smoothing hides.
struct DriveAudioParams {
    std::atomic<float> rpm{0.0f};
    std::atomic<float> throttle{0.0f};  // 0 .. 1, after traction control and the limiter
    std::atomic<float> speed{0.0f};     // m/s
    std::atomic<float> slip{0.0f};      // largest slip of the wheels on ROAD or KERB
    std::atomic<float> volume{0.0f};    // set once to 0.7 when the sound starts
};

inline constexpr std::uint32_t kNoiseSeed = 0x9e3779b9u;
inline constexpr std::size_t kSynthScratchFrames = 4096;  // mono samples per synthesised block
inline constexpr float kDriveVolume = 0.7f;

// One xorshift32 draw: x ^= x << 13; x ^= x >> 17; x ^= x << 5. Returns the new state,
// which is also stored. A state of 0 stays 0.
std::uint32_t xorshift32(std::uint32_t& state);

// A noise sample 2 x / 2^32 - 1 in [-1, 1) from the next draw.
float noise_sample(std::uint32_t& state);

// The state and the coefficients of one band-pass filter.
struct BandPass {
    float x1 = 0.0f, x2 = 0.0f, y1 = 0.0f, y2 = 0.0f;
};
struct BandPassCoeffs {
    float gain = 0.0f;  // alpha / (1 + alpha)
    float fb1 = 0.0f;   // 2 cos(w) / (1 + alpha)
    float fb2 = 0.0f;   // (1 - alpha) / (1 + alpha)
};

// The coefficients for centre `freq` Hz: w = 2 pi min(freq / sample_rate, 0.45) and
// alpha = sin(w) / two_q (two_q is the table's 2Q).
BandPassCoeffs band_pass_coeffs(float freq, float sample_rate, float two_q);

// y[n] = (alpha x[n] - alpha x[n-2] + 2 cos(w) y[n-1] - (1 - alpha) y[n-2]) / (1 + alpha).
float band_pass_step(BandPass& filter, const BandPassCoeffs& c, float x);

// Whether a harmonic of `order` times the crank frequency f0 sounds at `sample_rate`: only
// below 45 % of it (higher ones are left out, not folded).
inline bool harmonic_active(float order, float f0, float sample_rate) { return order * f0 < 0.45f * sample_rate; }

// The squeal's amplitude, 0 .. 1: clamp((slip - 1.2) / 3, 0, 1) x min(speed / 4, 1); none
// at or below slip 1.2 and at standstill, full from slip 4.2 at 4 m/s.
float squeal_level(float slip, float speed);

// The synthesiser's state, owned by the audio callback. Parameters are smoothed with a
// 15 ms time constant from 0, so a new synthesiser fades in.
struct EngineSynth {
    std::shared_ptr<const DriveAudioParams> params;
    float sample_rate = 48000.0f;
    // Smoothed parameters.
    float rpm = 0.0f, throttle = 0.0f, speed = 0.0f, slip = 0.0f, volume = 0.0f;
    float crank_phase = 0.0f;  // revolutions, 0 .. 2 (one four-stroke cycle)
    float lift_timer = 0.0f;   // s in which pops may fire
    float closed_time = 0.0f;  // s the smoothed throttle has been below 0.05
    float pop_amp = 0.0f;
    float squeal_phase = 0.0f;  // 0 .. 1
    float wobble = 0.0f;
    std::uint32_t noise_state = kNoiseSeed;
    BandPass engine_noise, pop, squeal;
    float lp1 = 0.0f, lp2 = 0.0f;  // the two low-pass stages
};

// A silent synthesiser reading `params` at `sample_rate` Hz (a rate that is not a positive
// number counts as 48000).
EngineSynth new_engine_synth(std::shared_ptr<const DriveAudioParams> params, float sample_rate);

// Writes `out.size()` mono samples, each strictly inside (-0.95, 0.95), and advances the
// state. The parameters are read once (relaxed); one that is not finite counts as 0, so a
// NaN from the car never silences the rest of the drive. Allocates nothing.
void synth_engine_block(EngineSynth& synth, std::span<float> out);

// What a device callback owns: the synthesiser, its mono scratch block and the device's
// channel count.
struct SynthFeed {
    EngineSynth synth;
    std::vector<float> scratch = std::vector<float>(kSynthScratchFrames);
    std::uint32_t channels = 2;
};

// Sample conversions: v x 2^31 toward zero, saturating, NaN 0; clamp(v x 32768, -32768,
// 32767) toward zero, NaN 0.
std::int32_t sample_to_i32(float v);
std::int16_t sample_to_i16(float v);

// Fill an interleaved device buffer: chunks of at most channels x 4096 samples, each
// synthesised as one block of whole frames, frame j getting scratch sample j in every
// channel; samples after the last whole frame (and the whole buffer when channels is 0)
// are silence. Floats pass unchanged; the integer forms convert as above.
void fill_f32(SynthFeed& feed, std::span<float> out);
void fill_i32(SynthFeed& feed, std::span<std::int32_t> out);
void fill_i16(SynthFeed& feed, std::span<std::int16_t> out);

}  // namespace korvath
