/*
 * Tests the way from the engine synth through the SDL audio callbacks to an output device. The
 * callbacks are first picked by sample format and called by hand on plain buffers. Then a device
 * is opened on SDL's disk driver, which writes the stream to a file that the test reads back, and
 * last the message about a removed device is captured from stderr. The driver is chosen through
 * environment variables, which have to be set before start_drive_audio.
 */
#include "drive/audio_output.hpp"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <SDL.h>
#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace korvath {
namespace {

SynthFeed playing_feed(std::uint32_t channels) {
    auto params = std::make_shared<DriveAudioParams>();
    params->rpm = 4000.0f;
    params->throttle = 1.0f;
    params->volume = kDriveVolume;
    SynthFeed feed;
    feed.synth = new_engine_synth(params, 48000.0f);
    feed.channels = channels;
    return feed;
}

TEST(AudioOutput, CallbacksBySampleFormat) {
    EXPECT_EQ(audio_callback_for_format(AUDIO_F32SYS), &audio_callback_f32);
    EXPECT_EQ(audio_callback_for_format(AUDIO_S32SYS), &audio_callback_i32);
    EXPECT_EQ(audio_callback_for_format(AUDIO_S16SYS), &audio_callback_i16);
    // Flips just the byte-order bit: float samples in the order foreign to this machine, which a
    // callback writing native floats cannot serve.
    const auto swapped_float = static_cast<std::uint16_t>(AUDIO_F32SYS ^ SDL_AUDIO_MASK_ENDIAN);
    for (const std::uint16_t other : {std::uint16_t{AUDIO_U16SYS}, std::uint16_t{AUDIO_U8}, std::uint16_t{AUDIO_S8},
                                      swapped_float}) {
        SCOPED_TRACE(other);
        EXPECT_EQ(audio_callback_for_format(other), nullptr);
    }
}

TEST(AudioOutput, CallbacksTakeByteCounts) {
    // 960 bytes of 16-bit stereo: 480 samples, 240 frames, both channels alike.
    SynthFeed feed = playing_feed(2);
    // 20 calls of 240 frames are 4800 frames, or 0.1 s at 48 kHz.
    for (int i = 0; i < 20; ++i) {  // past the fade-in
        std::vector<std::uint8_t> skip(960);
        audio_callback_i16(&feed, skip.data(), 960);
    }
    std::vector<std::int16_t> buffer(480, 0x7777);
    audio_callback_i16(&feed, reinterpret_cast<std::uint8_t*>(buffer.data()), 960);
    bool sound = false;
    for (std::size_t j = 0; j < 240; ++j) {
        ASSERT_EQ(buffer[2 * j], buffer[2 * j + 1]) << j;
        sound = sound || buffer[2 * j] != 0;
    }
    EXPECT_TRUE(sound);

    SynthFeed f32 = playing_feed(2);
    // 5.0 lies outside the range of audio samples, so a write to the buffer would show.
    std::vector<float> floats(256, 5.0f);
    audio_callback_f32(&f32, reinterpret_cast<std::uint8_t*>(floats.data()), 0);
    EXPECT_EQ(floats[0], 5.0f);  // an empty request touches nothing
}

TEST(AudioOutput, PlaysOnTheDiskDriverAndStopsWhenDropped) {
    test::TempDir dir;
    const std::string file = (dir.path() / "drive.raw").string();
    // SDL reads both variables when it opens its audio, so setting them after the start would have
    // no effect on this device.
    ASSERT_EQ(setenv("SDL_AUDIODRIVER", "disk", 1), 0);
    ASSERT_EQ(setenv("SDL_DISKAUDIOFILE", file.c_str(), 1), 0);

    std::optional<DriveAudio> audio = start_drive_audio();
    ASSERT_TRUE(audio.has_value()) << SDL_GetError();
    EXPECT_NE(audio->device_id(), 0u);
    // The device's thread may already be reading these, hence the atomic stores. Relaxed order is
    // enough because no other data is handed over with them.
    audio->params->volume.store(kDriveVolume, std::memory_order_relaxed);
    audio->params->rpm.store(3000.0f, std::memory_order_relaxed);
    audio->params->throttle.store(0.6f, std::memory_order_relaxed);
    // What 0.4 s of 48 kHz stereo float make, past the fade-in; the device's thread writes
    // them at its own pace, slower on a loaded machine: waited for up to a minute.
    const std::uintmax_t enough = 48000 * 2 * sizeof(float) * 4 / 10;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::error_code ec;
    // exists has to be asked first: for a missing file, file_size with an error code returns the
    // largest possible value, which would count as enough.
    while ((!std::filesystem::exists(file, ec) || std::filesystem::file_size(file, ec) < enough) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Ends the writing before the file is read, so the bytes below cannot change during the read.
    audio.reset();

    // The disk driver takes the asked-for 48 kHz stereo float as it is.
    std::ifstream in(file, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // 16384 bytes, far fewer than the loop waits for, so a slow machine that ran into the deadline
    // can still be judged on what it wrote.
    ASSERT_GT(bytes.size(), 4096u * sizeof(float));
    // The division drops a cut-off float at the end, and memcpy avoids reading the char buffer
    // through a float pointer.
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    float loudest = 0.0f;
    for (std::size_t i = 0; i + 1 < samples.size(); i += 2) {
        ASSERT_EQ(samples[i], samples[i + 1]) << i;
        ASSERT_LT(std::fabs(samples[i]), 0.95f);
        loudest = std::max(loudest, std::fabs(samples[i]));
    }
    EXPECT_GT(loudest, 0.05f);

    // Dropped: the device is closed, so the file grows no more.
    const auto size = std::filesystem::file_size(file);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(std::filesystem::file_size(file), size);
    // The variables belong to the whole process: left alone, they would send the next device
    // opened here to this test's file.
    unsetenv("SDL_DISKAUDIOFILE");
    setenv("SDL_AUDIODRIVER", "dummy", 1);
}

TEST(AudioOutput, ReportsOnlyItsOwnDeviceRemoved) {
    ASSERT_EQ(setenv("SDL_AUDIODRIVER", "dummy", 1), 0);
    std::optional<DriveAudio> audio = start_drive_audio();
    ASSERT_TRUE(audio.has_value());
    const std::uint32_t id = audio->device_id();

    testing::internal::CaptureStderr();
    // Three cases that must stay silent: another device's id, the right id with the flag set, and
    // no audio at all.
    report_audio_device_removed(audio, id + 1, false);
    report_audio_device_removed(audio, id, true);
    report_audio_device_removed(std::nullopt, id, false);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // GetCapturedStderr ends a capture, so the case that does print needs a new one.
    testing::internal::CaptureStderr();
    report_audio_device_removed(audio, id, false);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "audio: device removed\n");
}

}  // namespace
}  // namespace korvath
