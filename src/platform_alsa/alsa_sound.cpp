#include "platform_alsa/alsa_sound.h"

#include <alsa/asoundlib.h>

namespace platform_alsa {

namespace {

    class AlsaSink final : public platform::SoundSink {
    public:
        void play(std::string_view wav) override
        {
            auto format = platform::read_wav(wav);
            if (!format || format->bits_per_sample != 16)
                return;
            snd_pcm_t* pcm = nullptr;
            if (snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, 0) < 0)
                return;
            // Half a second of device latency is plenty for a short alarm and spares slow devices.
            if (snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED,
                    format->channels, format->sample_rate, 1, 500'000)
                == 0) {
                const std::size_t frame = 2 * format->channels;
                const char* data = format->samples.data();
                snd_pcm_uframes_t left = format->samples.size() / frame;
                while (left > 0) {
                    auto written = snd_pcm_writei(pcm, data, left);
                    if (written < 0) {
                        if (snd_pcm_recover(pcm, static_cast<int>(written), 1) < 0)
                            break;
                        continue;
                    }
                    data += static_cast<std::size_t>(written) * frame;
                    left -= static_cast<snd_pcm_uframes_t>(written);
                }
                snd_pcm_drain(pcm);
            }
            snd_pcm_close(pcm);
        }
    };

}

std::shared_ptr<platform::SoundSink> open_sound_sink() { return std::make_shared<AlsaSink>(); }

}
