#pragma once

// Sounds played from memory: a back end that plays one complete RIFF/WAVE file (ALSA here, the
// system's sound call on Windows), and the player that the alarms use. The player never waits for
// a sound and never cuts one off: while a sound is still playing, a further one is dropped.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Plays one complete WAV file and returns when it has finished (or failed; failures are not
// reported, a missing sound device must not stop an alarm).
class SoundSink {
public:
    virtual ~SoundSink() = default;
    virtual void play(std::string_view wav) = 0;
};

// The playing time of a PCM WAV file: its data bytes over its byte rate. Nothing when the bytes
// are not a RIFF/WAVE file with a "fmt " chunk of PCM and a "data" chunk.
struct WavFormat {
    unsigned channels = 0;
    unsigned sample_rate = 0;
    unsigned bits_per_sample = 0;
    std::string_view samples; // the data chunk, a view into the file
    std::chrono::milliseconds duration { 0 };
};
std::optional<WavFormat> read_wav(std::string_view wav);

class SoundPlayer {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // `start` runs the playing on a thread of its own; tests may run it in place.
    using Start = std::function<void(std::function<void()>)>;

    explicit SoundPlayer(std::shared_ptr<SoundSink> sink, Clock clock = {}, Start start = {});

    // Starts playing `wav` and returns at once; false (and nothing played) while an earlier sound
    // is still within its playing time, or when `wav` is not a WAV file.
    bool play(std::shared_ptr<const std::string> wav);

private:
    std::shared_ptr<SoundSink> m_sink;
    Clock m_clock;
    Start m_start;
    std::mutex m_lock;
    std::optional<std::chrono::steady_clock::time_point> m_busy_until;
};

// The program's player. Until a back end is installed it plays into a sink that drops everything.
void install_sound_sink(std::shared_ptr<SoundSink> sink);
std::shared_ptr<SoundPlayer> system_sound_player();

// A sink for tests: keeps every file it was given.
class RecordingSoundSink final : public SoundSink {
public:
    void play(std::string_view wav) override;
    std::vector<std::string> played() const;

private:
    mutable std::mutex m_lock;
    std::vector<std::string> m_played;
};

#ifdef TOLLENBROOK_TEST_HOOKS
// A sink that writes each file it plays as "sound-<n>.wav" (n from 1) into a folder, so a test
// can see what a running program played.
class FolderSoundSink final : public SoundSink {
public:
    explicit FolderSoundSink(std::string folder);
    void play(std::string_view wav) override;

private:
    std::string m_folder;
    std::mutex m_lock;
    unsigned m_count = 0;
};
#endif

}
