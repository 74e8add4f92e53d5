#include "CabinetDesigns.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kv::content {

namespace {

constexpr double speedOfSound = 343.0;

/// Two decimals: the files stay readable and the same on every machine.
double tidy(double value) {
    return std::round(value * 100.0) / 100.0;
}

json point(double hertz, double db) {
    return json::array({tidy(hertz), tidy(db)});
}

json peak(double hertz, double q, double db) {
    return json{{"frequency", tidy(hertz)}, {"q", tidy(q)}, {"gain", tidy(db)}};
}

/// The cone's radiating diameter: about 85 % of the basket size.
double coneMetres(CabinetTraits const& cabinet) {
    return cabinet.coneInches * 0.0254 * 0.85;
}

/// Free-air resonance: bigger cones swing slower, bass drivers are built heavier, old
/// paper cones are looser.
double speakerResonance(CabinetTraits const& cabinet) {
    double const size = 12.0 / cabinet.coneInches;
    double const guitar = 82.0 * std::pow(size, 0.9) * (1.0 - 0.12 * cabinet.vintage);
    return cabinet.bass ? guitar * 0.55 : guitar;
}

/// Where the top end falls away: the cone stops moving as one piece at a frequency that
/// falls with its size; a horn carries the 10-inch bass boxes higher.
double topRollOff(CabinetTraits const& cabinet) {
    double const piston = 1500.0 / coneMetres(cabinet);
    double top = piston * (1.0 - 0.22 * cabinet.vintage) * std::pow(1.35, cabinet.brightness);
    if (cabinet.bass && cabinet.coneInches <= 10.0 && cabinet.speakers <= 4) top *= 1.4;
    return top;
}

}  // namespace

std::vector<CabinetTraits> const& factoryCabinets() {
    // clang-format off
    static std::vector<CabinetTraits> const cabinets{
        // file, name, speakers, inches, open, depth, bass, vintage, brightness, peak Hz, peak dB, low-mids
        {"open-110-small.json", "Small open-back 1x10", 1, 10.0, true, 0.17, false, 0.6, 0.1, 1300.0, 3.5, 1.5},
        {"open-112-airy.json", "Airy open-back 1x12", 1, 12.0, true, 0.24, false, 0.3, 0.3, 3400.0, 3.0, -1.0},
        {"open-212-bright.json", "Bright open-back 2x12", 2, 12.0, true, 0.26, false, 0.2, 0.2, 3800.0, 4.0, -2.5},
        {"open-212-chime.json", "Chiming open-back 2x12", 2, 12.0, true, 0.25, false, 0.8, 0.3, 2300.0, 5.0, -1.5},
        {"closed-212-warm.json", "Warm closed-back 2x12", 2, 12.0, false, 0.3, false, 0.5, -0.9, 1100.0, 1.5, 3.5},
        {"closed-412-vintage.json", "Vintage closed-back 4x12", 4, 12.0, false, 0.36, false, 0.9, -0.2, 2100.0, 5.5, 0.0},
        {"closed-412-tight.json", "Tight closed-back 4x12", 4, 12.0, false, 0.36, false, 0.0, 0.2, 3000.0, 3.0, -3.0},
        {"bass-410-punch.json", "Punchy bass 4x10 with horn", 4, 10.0, false, 0.4, true, 0.1, 0.4, 900.0, 3.0, 0.5},
        {"bass-810-deep.json", "Deep bass 8x10", 8, 10.0, false, 0.45, true, 0.4, -0.5, 700.0, 2.0, 2.0},
        {"bass-115-deep.json", "Round bass 1x15", 1, 15.0, false, 0.42, true, 0.7, -0.4, 450.0, 2.5, 1.0},
    };
    // clang-format on
    return cabinets;
}

json cabModelJson(CabinetTraits const& cabinet) {
    double const fs = speakerResonance(cabinet);
    double const top = topRollOff(cabinet);
    // Old designs fall off the top more gently at first, then harder.
    double const topSlope = 18.0 + 8.0 * (1.0 - cabinet.vintage);

    json speakerPoints = json::array();
    speakerPoints.push_back(point(fs / 4.0, -24.0));  // 12 dB an octave below resonance
    speakerPoints.push_back(point(fs, 0.0));
    speakerPoints.push_back(point(std::sqrt(fs * top), cabinet.lowMidDb * 0.5));
    speakerPoints.push_back(point(top, 0.0));
    speakerPoints.push_back(point(top * 2.0, -topSlope));

    json speakerPeaks = json::array();
    // The driver's own resonance bump, sharper on a tight modern cone.
    speakerPeaks.push_back(peak(fs * 1.15, 1.2 + 1.2 * (1.0 - cabinet.vintage), 2.0));
    // Cone break-up: the main peak and a smaller one above it.
    speakerPeaks.push_back(peak(cabinet.midPeakHz, 1.4 + cabinet.vintage, cabinet.midPeakDb));
    speakerPeaks.push_back(peak(std::min(cabinet.midPeakHz * 1.9, top * 0.95), 3.0, cabinet.midPeakDb * 0.5));
    // The low-mids: thick or scooped.
    speakerPeaks.push_back(peak(cabinet.bass ? 220.0 : 420.0, 0.9, cabinet.lowMidDb));
    // More cones couple at low frequencies: about 1.5 dB more per doubling.
    if (cabinet.speakers > 1)
        speakerPeaks.push_back(peak(fs * 1.8, 0.7, 1.5 * std::log2(static_cast<double>(cabinet.speakers))));
    // A microphone on one cone also hears its neighbour a cone-width further away: a
    // shallow dip where that path is half a wavelength.
    if (cabinet.speakers > 1) {
        double const spacing = coneMetres(cabinet) / 0.85 + 0.03;
        speakerPeaks.push_back(peak(speedOfSound / (2.0 * spacing), 2.0, -2.5));
    }

    json model{
        {"name", cabinet.name},
        {"speaker",
         {{"coneDiameter", tidy(coneMetres(cabinet))}, {"response", speakerPoints}, {"peaks", speakerPeaks}}},
    };
    json box{{"back", cabinet.openBack ? "open" : "closed"}, {"depth", tidy(cabinet.depth)}};
    if (!cabinet.openBack) {
        // A sealed box stiffens the cone's air spring: the resonance rises, more so in a
        // small box per speaker, and a big box rings lower and harder.
        double const litresPerSpeaker = cabinet.depth * 1000.0 * 0.16 * (cabinet.bass ? 1.6 : 1.0);
        double const rise = std::sqrt(1.0 + 60.0 / litresPerSpeaker);
        box["resonance"] =
            peak(fs * rise, 1.5 + 1.5 * (1.0 - cabinet.vintage), 2.5 + 0.25 * cabinet.speakers);
    }
    model["box"] = box;
    if (cabinet.bass) {
        // A flat large-diaphragm microphone.
        model["mic"] = {
            {"response", json::array({point(30.0, 0.0), point(12000.0, 0.0), point(20000.0, -6.0)})}};
    } else {
        // A dynamic microphone: a presence lift and a rolled-off top.
        model["mic"] = {{"response", json::array({point(50.0, -3.0), point(150.0, 0.0), point(9000.0, 0.0),
                                                  point(16000.0, -9.0)})},
                        {"peaks", json::array({peak(5000.0, 1.2, 3.0)})}};
    }
    return model;
}

}  // namespace kv::content
