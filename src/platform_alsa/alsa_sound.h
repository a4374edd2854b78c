#pragma once

// Plays WAV files through the ALSA "default" device (PulseAudio or PipeWire behind it on a
// desktop). A machine without a sound device plays nothing.

#include "platform/sound.h"

#include <memory>

namespace platform_alsa {

std::shared_ptr<platform::SoundSink> open_sound_sink();

}
