#pragma once

#include <memory>

#include "kv/app/AudioDriver.h"
#include "kv/app/MidiDriver.h"
#include "kv/app/SoundCard.h"

namespace kv::app {

/// The sound card over the audio and MIDI seams: `systemSoundCard` gives it RtAudio and
/// RtMidi, tests give it scripted drivers. Either system may be null (no drivers, no MIDI).
///
/// Linux choices it makes: unprobed devices are skipped; a rate of 0 takes the output's
/// preferred rate, else 48000; under JACK the card's own client ("Korvel") is left out of
/// `scan` and `bufferSizes` lists only the server's period. A stream that the library
/// closes by itself without reporting it (RtAudio does so when a JACK server goes away) is
/// found by a watchdog thread of the card, which reports the loss once.
std::unique_ptr<SoundCard> soundCardOn(std::unique_ptr<AudioSystem> audio, std::unique_ptr<MidiSystem> midi);

}  // namespace kv::app
