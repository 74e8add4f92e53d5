#pragma once

#include "kv/base/JsonFwd.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kv::cab {

/// One resonance of a response: the analogue peaking-filter prototype, exactly `gain`
/// at the centre and tending to 0 dB far from it.
struct Peak {
    double frequency = 1000.0;  ///< Hz, above 0, at most 1 000 000
    double q = 1.0;             ///< above 0, at most 1000; the level model uses at least 0.1
    double gain = 0.0;          ///< dB, magnitude at most 200
};

/// A frequency response: straight lines in log frequency through the points (the end
/// segments extended), plus the peaks.
struct Response {
    std::vector<std::pair<double, double>> points;  ///< (Hz, dB); none, or two or more rising
    std::vector<Peak> peaks;

    /// dB at a frequency in Hz, never below −150. With fewer than two points the lines
    /// contribute 0 dB.
    double levelDb(double frequency) const;
};

/// A speaker cabinet described by its physical traits rather than a recording. Read
/// from the JSON of a ".json" cab model file; rendered into an impulse response for a
/// microphone placement and a rate by `renderCab`.
struct CabModel {
    std::string name;
    Response speaker;           ///< in a model that was read, always with points
    double coneDiameter = 0.3;  ///< metres, 0.05 to 0.6
    bool openBack = false;
    double depth = 0.25;        ///< metres, above 0.02
    std::optional<Peak> resonance;  ///< the box resonance
    Response mic;               ///< the microphone's own response; may have no points

    /// Reads a model; on failure returns nothing and sets `error` to the first problem,
    /// e.g. "speaker: needs a 'response'". Never throws for bad content.
    static std::optional<CabModel> fromJson(json const& value, std::string& error);
};

/// Where the virtual microphone stands.
struct MicPlacement {
    double position = 0.0;  ///< across the cone: 0 centre to 1 edge; clamped to that range
    double distance = 1.0;  ///< cm from the cone; below 0.5 counts as 0.5
};

/// dB of the cabinet as the placed microphone hears it at a frequency in Hz above 0:
/// speaker and mic responses, box resonance, open-back cancellation, the cone's
/// off-axis directivity and the microphone's proximity lift. Not limited.
double cabLevelDb(CabModel const& model, MicPlacement const& mic, double frequency);

/// The minimum-phase impulse response, 0.1 s long at `sampleRate` Hz, scaled to an
/// energy of 48000 / sampleRate (1 at 48 kHz). Pure; allocates; off the audio thread.
std::vector<float> renderCab(CabModel const& model, MicPlacement const& mic, double sampleRate);

}  // namespace kv::cab
