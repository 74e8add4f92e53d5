#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kv::audio {

/// The sound card as the calibrator drives it; the app's audio side implements it (the
/// plug-in has no sound card and never runs the steps). Every operation runs on the main
/// thread, and those that reopen the card return once the new stream runs.
class CalibrationDevice {
public:
    virtual ~CalibrationDevice() = default;

    /// Names of the input devices the card offers now, in its order.
    virtual std::vector<std::string> inputs() = 0;
    /// Opens the card on that input for listening, with every channel of it delivered to
    /// the input probe in the order of the returned names (at most 32); empty when the
    /// input could not be opened.
    virtual std::vector<std::string> listen(std::string const& input) = 0;
    /// Ends listening and makes that input, with that one channel, the card's input from
    /// now on; the channel then reaches the probe as its channel 0.
    virtual void useInput(std::string const& input, int channel) = 0;
    /// Ends listening and reopens the card as it was set before.
    virtual void stopListening() = 0;
    /// The buffer sizes the open card offers, in any order, repeats allowed.
    virtual std::vector<int> bufferSizes() = 0;
    /// Reopens with this buffer size for a trial, without storing it.
    virtual void tryBufferSize(int size) = 0;
    /// Ends the trials, stores this size in the audio settings and reopens with it.
    virtual void keepBufferSize(int size) = 0;
    /// Ends the trials and reopens with the buffer size as it was set.
    virtual void endBufferTrials() = 0;
    /// The open card's sample rate in Hz.
    virtual double sampleRate() = 0;
    /// Whether a short search (three sizes, short trials) suffices for this card.
    virtual bool quickBufferSearch() = 0;
    /// Dropouts the driver counted for the open device; never negative.
    virtual std::int64_t driverDropouts() = 0;
};

}  // namespace kv::audio
