#pragma once
// Sound output of the test drive: the synthesiser of src/drive/audio.hpp fed to the
// system's default output device through SDL2, in that device's own configuration. The
// drive works without it: no usable device means no DriveAudio, and the drive view shows
// "No sound device".
//
// The device's callback thread owns the synthesiser and its scratch block; the only data
// it shares with the UI thread is DriveAudioParams, through relaxed atomics. The callback
// never locks, waits or allocates.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "drive/audio.hpp"

namespace korvath {

// An open output device and what its callback owns; closing it stops the callback before
// the synthesiser is freed.
struct AudioStream;
struct AudioStreamCloser {
    void operator()(AudioStream* stream) const;
};

// A playing sound output; dropping it stops the sound.
struct DriveAudio {
    std::shared_ptr<DriveAudioParams> params = std::make_shared<DriveAudioParams>();
    std::unique_ptr<AudioStream, AudioStreamCloser> stream;  // declared after params: closed first

    // SDL's id of the open device (0 when there is none).
    std::uint32_t device_id() const;
};

// Opens the default output device in its default configuration (SDL_GetDefaultAudioInfo;
// where the driver cannot tell, 48 kHz stereo float with any change allowed, taking what
// the device gives) and starts it with a fresh synthesiser (all parameters 0, so it fades
// in once the caller sets the volume to 0.7). Nothing, and no message, when there is no
// device, the audio system cannot start, the sample format is not 32-bit float, 32-bit
// or 16-bit signed in the machine's byte order, or the device cannot be opened.
std::optional<DriveAudio> start_drive_audio();

// The device callbacks by sample format; `feed` is the stream's SynthFeed, `len` a byte
// count (samples = len / sample size). Mono synthesis goes to every channel.
void audio_callback_f32(void* feed, std::uint8_t* stream, int len);
void audio_callback_i32(void* feed, std::uint8_t* stream, int len);
void audio_callback_i16(void* feed, std::uint8_t* stream, int len);

// The callback for an SDL sample format (AUDIO_F32SYS, AUDIO_S32SYS, AUDIO_S16SYS), or
// null for any other.
using AudioCallback = void (*)(void* feed, std::uint8_t* stream, int len);
AudioCallback audio_callback_for_format(std::uint16_t sdl_format);

// A stream error: one line "audio: {text}" on standard error; the drive carries on.
void audio_error_callback(std::string_view text);

// The SDL host's handler of SDL_AUDIODEVICEREMOVED (SDL2 has no stream error callback):
// reports "audio: device removed" when the event names the drive's output device.
void report_audio_device_removed(const std::optional<DriveAudio>& audio, std::uint32_t device, bool capture);

}  // namespace korvath
