// Standard MIDI files imported as drum grooves.

#include "FuzzTarget.h"
#include "FuzzInput.h"
#include "kv/drums/MidiGroove.h"

KV_FUZZ_TARGET(midi) {
    (void)kv::drums::patternFromMidi(kv::fuzz::bytesOf(data, size), "fuzzed");
    return 0;
}
