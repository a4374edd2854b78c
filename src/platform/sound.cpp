#include "platform/sound.h"

#include "base/thread_name.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <thread>

namespace platform {

namespace {

    std::uint32_t little_endian(std::string_view bytes, std::size_t at, std::size_t width)
    {
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < width; ++i)
            value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
        return value;
    }

    class SilentSink final : public SoundSink {
    public:
        void play(std::string_view) override { }
    };

    std::mutex& system_lock()
    {
        static std::mutex lock;
        return lock;
    }

    std::shared_ptr<SoundPlayer>& system_player()
    {
        static std::shared_ptr<SoundPlayer> player;
        return player;
    }

}

std::optional<WavFormat> read_wav(std::string_view wav)
{
    if (wav.size() < 12 || wav.substr(0, 4) != "RIFF" || wav.substr(8, 4) != "WAVE")
        return std::nullopt;
    std::optional<WavFormat> format;
    unsigned byte_rate = 0;
    std::size_t at = 12;
    while (at + 8 <= wav.size()) {
        auto id = wav.substr(at, 4);
        std::size_t size = little_endian(wav, at + 4, 4);
        std::size_t body = at + 8;
        if (size > wav.size() - body)
            return std::nullopt;
        if (id == "fmt ") {
            if (size < 16 || little_endian(wav, body, 2) != 1)
                return std::nullopt;
            format = WavFormat {};
            format->channels = little_endian(wav, body + 2, 2);
            format->sample_rate = little_endian(wav, body + 4, 4);
            byte_rate = little_endian(wav, body + 8, 4);
            format->bits_per_sample = little_endian(wav, body + 14, 2);
        } else if (id == "data") {
            if (!format || byte_rate == 0 || format->channels == 0 || format->sample_rate == 0)
                return std::nullopt;
            format->samples = wav.substr(body, size);
            format->duration = std::chrono::milliseconds(
                (static_cast<std::uint64_t>(size) * 1000 + byte_rate - 1) / byte_rate);
            return format;
        }
        at = body + size + (size & 1);
    }
    return std::nullopt;
}

SoundPlayer::SoundPlayer(std::shared_ptr<SoundSink> sink, Clock clock, Start start)
    : m_sink(std::move(sink))
    , m_clock(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); }))
    , m_start(start ? std::move(start) : Start([](std::function<void()> task) {
        std::thread([task = std::move(task)] {
            base::name_this_thread("sound");
            task();
        }).detach();
    }))
{
}

bool SoundPlayer::play(std::shared_ptr<const std::string> wav)
{
    if (!wav)
        return false;
    auto format = read_wav(*wav);
    if (!format)
        return false;
    {
        std::lock_guard guard(m_lock);
        auto now = m_clock();
        if (m_busy_until && now < *m_busy_until)
            return false;
        m_busy_until = now + format->duration;
    }
    try {
        m_start([sink = m_sink, wav = std::move(wav)] { sink->play(*wav); });
    } catch (...) {
        // Without a thread there is no sound; the alarm itself goes on.
        std::lock_guard guard(m_lock);
        m_busy_until.reset();
        return false;
    }
    return true;
}

void install_sound_sink(std::shared_ptr<SoundSink> sink)
{
    std::lock_guard guard(system_lock());
    system_player() = std::make_shared<SoundPlayer>(std::move(sink));
}

std::shared_ptr<SoundPlayer> system_sound_player()
{
    std::lock_guard guard(system_lock());
    auto& player = system_player();
    if (!player)
        player = std::make_shared<SoundPlayer>(std::make_shared<SilentSink>());
    return player;
}

void RecordingSoundSink::play(std::string_view wav)
{
    std::lock_guard guard(m_lock);
    m_played.emplace_back(wav);
}

std::vector<std::string> RecordingSoundSink::played() const
{
    std::lock_guard guard(m_lock);
    return m_played;
}

#ifdef TOLLENBROOK_TEST_HOOKS
FolderSoundSink::FolderSoundSink(std::string folder)
    : m_folder(std::move(folder))
{
}

void FolderSoundSink::play(std::string_view wav)
{
    std::lock_guard guard(m_lock);
    auto path = m_folder + "/sound-" + std::to_string(++m_count) + ".wav";
    auto next = path + ".next";
    {
        std::ofstream out(next, std::ios::binary | std::ios::trunc);
        out.write(wav.data(), static_cast<std::streamsize>(wav.size()));
    }
    // Renamed into place so a reader never sees half a file.
    std::rename(next.c_str(), path.c_str());
}
#endif

}
