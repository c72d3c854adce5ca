#include "drive/audio_output.hpp"

#include <cstdio>
#include <span>

#include <SDL.h>
#include <fmt/core.h>

namespace korvath {

struct AudioStream {
    SDL_AudioDeviceID device = 0;
    bool subsystem = false;  // this stream holds a reference on SDL's audio subsystem
    SynthFeed feed;
    AudioCallback fill = nullptr;  // chosen once the device's format is known, before it starts
};

namespace {

// SDL calls this on its thread once the device runs; the variant was chosen before.
void run_stream(void* user, Uint8* stream, int len) {
    auto* s = static_cast<AudioStream*>(user);
    s->fill(&s->feed, stream, len);
}

template <class T>
std::span<T> samples_of(std::uint8_t* stream, int len) {
    // SDL's buffers are allocated for the device's sample type, so they are aligned for it.
    return {reinterpret_cast<T*>(stream), len > 0 ? static_cast<std::size_t>(len) / sizeof(T) : 0};
}

}  // namespace

void AudioStreamCloser::operator()(AudioStream* stream) const {
    if (stream == nullptr) return;
    // Closing waits for a running callback, so the synthesiser is freed only after it.
    if (stream->device != 0) SDL_CloseAudioDevice(stream->device);
    if (stream->subsystem) SDL_QuitSubSystem(SDL_INIT_AUDIO);
    delete stream;
}

std::uint32_t DriveAudio::device_id() const { return stream ? stream->device : 0; }

void audio_callback_f32(void* feed, std::uint8_t* stream, int len) {
    fill_f32(*static_cast<SynthFeed*>(feed), samples_of<float>(stream, len));
}

void audio_callback_i32(void* feed, std::uint8_t* stream, int len) {
    fill_i32(*static_cast<SynthFeed*>(feed), samples_of<std::int32_t>(stream, len));
}

void audio_callback_i16(void* feed, std::uint8_t* stream, int len) {
    fill_i16(*static_cast<SynthFeed*>(feed), samples_of<std::int16_t>(stream, len));
}

AudioCallback audio_callback_for_format(std::uint16_t sdl_format) {
    switch (sdl_format) {
        case AUDIO_F32SYS: return audio_callback_f32;
        case AUDIO_S32SYS: return audio_callback_i32;
        case AUDIO_S16SYS: return audio_callback_i16;
        default: return nullptr;
    }
}

std::optional<DriveAudio> start_drive_audio() {
    std::unique_ptr<AudioStream, AudioStreamCloser> stream(new AudioStream);
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return std::nullopt;
    stream->subsystem = true;

    SDL_AudioSpec desired{};
    int allowed_changes = 0;
    if (SDL_GetDefaultAudioInfo(nullptr, &desired, 0) != 0) {
        // The driver cannot tell its default: ask for the common one and take what comes.
        desired = SDL_AudioSpec{};
        desired.freq = 48000;
        desired.format = AUDIO_F32SYS;
        desired.channels = 2;
        allowed_changes = SDL_AUDIO_ALLOW_ANY_CHANGE;
    } else if (audio_callback_for_format(desired.format) == nullptr) {
        return std::nullopt;
    }
    desired.samples = 0;  // the driver's default buffer size
    desired.callback = run_stream;
    desired.userdata = stream.get();

    SDL_AudioSpec obtained{};
    stream->device = SDL_OpenAudioDevice(nullptr, 0, &desired, &obtained, allowed_changes);
    if (stream->device == 0) return std::nullopt;
    stream->fill = audio_callback_for_format(obtained.format);
    if (stream->fill == nullptr || obtained.channels == 0 || obtained.freq <= 0) return std::nullopt;

    DriveAudio audio;
    stream->feed.synth = new_engine_synth(audio.params, static_cast<float>(obtained.freq));
    stream->feed.channels = obtained.channels;
    // The device starts paused: nothing runs the callback before this.
    SDL_PauseAudioDevice(stream->device, 0);
    audio.stream = std::move(stream);
    return audio;
}

void audio_error_callback(std::string_view text) {
    fmt::print(stderr, "audio: {}\n", text);
    std::fflush(stderr);
}

void report_audio_device_removed(const std::optional<DriveAudio>& audio, std::uint32_t device, bool capture) {
    if (capture || !audio || audio->device_id() == 0 || audio->device_id() != device) return;
    audio_error_callback("device removed");
}

}  // namespace korvath
