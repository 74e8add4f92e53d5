/*
 * Picks the driver, output and input to open from the saved settings and the devices present,
 * judging hardware by name alone. The driver is settled first, then the output, then the input,
 * because an unsaved input is matched to the chosen output. The result also carries a reason for
 * silence when a saved input is gone, or when a built-in input and output could feed back into
 * each other.
 */
#include "kv/audio/DeviceChoice.h"

#include <algorithm>
#include <array>

namespace kv::audio {

namespace {

// "hda intel" is ALSA's name for the onboard audio of most PCs ("hw:HDA Intel PCH,0"):
// without it the feedback guard would not fire on Linux laptops.
constexpr std::array<std::string_view, 13> builtInWords{
    "built-in", "builtin",  "internal", "macbook",       "imac",
    "laptop",   "realtek",  "conexant", "cirrus",        "speakers",
    "smart sound", "high definition audio", "hda intel"};

// Changes ASCII letters only, so the bytes of other UTF-8 characters survive and the locale plays
// no part.
std::string lowerCase(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

/// The text between the first "(" and the last ")", when both are there in that order
/// and it is not empty.
std::optional<std::string_view> parenthesised(std::string_view name) {
    // Searching from both ends keeps inner brackets: "Speakers (USB(2) Audio)" gives "USB(2)
    // Audio".
    auto const open = name.find('(');
    auto const close = name.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close <= open + 1) return std::nullopt;
    return name.substr(open + 1, close - open - 1);
}

bool contains(std::vector<std::string> const& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

Choice choose(std::optional<Settings> const& saved, std::vector<DriverDevices> const& drivers) {
    Choice choice;
    if (drivers.empty()) return choice;
    DriverDevices const* found = nullptr;
    if (saved) {
        auto const match = std::find_if(drivers.begin(), drivers.end(),
                                        [&](DriverDevices const& d) { return d.driver == saved->driver; });
        if (match != drivers.end()) found = &*match;
    }
    if (found == nullptr) {
        auto const playing = std::find_if(drivers.begin(), drivers.end(),
                                          [](DriverDevices const& d) { return !d.outputs.empty(); });
        // When no driver has an output, the first one is still named, so the choice has a driver
        // whenever the list has one.
        found = playing != drivers.end() ? &*playing : &drivers.front();
    }
    DriverDevices const& d = *found;
    choice.driver = d.driver;

    // The saved output counts even under a fallback driver, provided that driver lists the same
    // name.
    if (saved && !saved->output.empty() && contains(d.outputs, saved->output)) choice.output = saved->output;
    else choice.output = d.defaultOutput;
    if (choice.output.empty() && !d.outputs.empty()) choice.output = d.outputs.front();

    if (saved && !saved->input.empty()) {
        // A missing saved input is not replaced by another: the choice returns with its output
        // set, no input and the reason. The driver must match too, unlike for the output.
        if (saved->driver != d.driver || !contains(d.inputs, saved->input)) {
            choice.silence = Silence::inputMissing;
            return choice;
        }
        choice.input = saved->input;
    } else {
        auto const paired = std::find_if(d.inputs.begin(), d.inputs.end(),
                                         [&](std::string const& input) { return sameHardware(input, choice.output); });
        // An input on the output's own hardware is preferred, but not when that output is built
        // in, as that would favour the pair most likely to feed back.
        if (paired != d.inputs.end() && !looksBuiltIn(choice.output)) choice.input = *paired;
        else if (!d.defaultInput.empty()) choice.input = d.defaultInput;
        else if (!d.inputs.empty()) choice.input = d.inputs.front();
    }

    // Confirmation in the saved settings lifts this silence.
    if (!choice.input.empty() && looksBuiltIn(choice.input) && looksBuiltIn(choice.output) &&
        !(saved && saved->feedbackConfirmed))
        choice.silence = Silence::feedbackRisk;
    return choice;
}

// When a name has brackets, the word list is tried on their content alone: "Speakers (USB Audio)"
// is not built in, although "speakers" is on the list, while plain "Speakers" is.
bool looksBuiltIn(std::string_view name) {
    std::string const lower = lowerCase(name);
    std::string_view const searched = parenthesised(lower).value_or(std::string_view(lower));
    for (std::string_view word : builtInWords)
        if (searched.find(word) != std::string_view::npos) return true;
    return lower.starts_with("microphone array") || lower == "microphone";
}

// "Microphone (USB Audio)" and "Speakers (USB Audio)" match by their brackets. Names without
// brackets must be equal, and case counts.
bool sameHardware(std::string_view a, std::string_view b) {
    if (a == b) return true;
    auto const first = parenthesised(a);
    auto const second = parenthesised(b);
    return first && second && *first == *second;
}

// Tells whether input and output may drift apart. ASIO and JACK drivers count as one clock, and so
// does a pair of built-in devices; with either side empty there is nothing to compare.
bool separateClocks(std::string_view driver, std::string_view input, std::string_view output) {
    if (input.empty() || output.empty()) return false;
    std::string const lowerDriver = lowerCase(driver);
    if (lowerDriver.find("asio") != std::string::npos || lowerDriver.find("jack") != std::string::npos) return false;
    if (looksBuiltIn(input) && looksBuiltIn(output)) return false;
    return !sameHardware(input, output);
}

std::string_view silenceName(Silence silence) {
    switch (silence) {
        case Silence::inputMissing:
            return "inputMissing";
        case Silence::feedbackRisk:
            return "feedbackRisk";
        case Silence::permissionDenied:
            return "permissionDenied";
        case Silence::none:
            break;
    }
    return "none";
}

}  // namespace kv::audio
