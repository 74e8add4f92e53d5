#include "kv/app/SoundCard.h"

#include "kv/app/DriverSoundCard.h"
#include "kv/app/JackWatch.h"

namespace kv::app {

SoundCard::~SoundCard() = default;

std::unique_ptr<SoundCard> systemSoundCard(SoundCardOptions const& options) {
    quietJack();
    return soundCardOn(rtAudioSystem(), rtMidiSystem(options.midiApi));
}

void requestMicrophone(std::function<void(bool)> done) {
    // Linux asks no permission for audio input.
    if (done) done(true);
}

}  // namespace kv::app
