// Standard MIDI files imported as drum grooves.

#include "FuzzInput.h"
#include "kv/drums/MidiGroove.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    (void)kv::drums::patternFromMidi(kv::fuzz::bytesOf(data, size), "fuzzed");
    return 0;
}
