/*
 * Keeps the input calibration and the recorded levelling phrase in one folder under the user's
 * data, where each plug-in instance finds them. The settings are a JSON file and the phrase a WAV
 * file, read and written separately, so one can exist without the other. Reading treats a missing
 * or unusable file as no calibration or an empty phrase, and both writers replace their file as a
 * whole.
 */
#include "kv/host/SharedCalibration.h"

#include <cmath>
#include <filesystem>
#include <string>
#include <system_error>

#include "kv/assets/Wav.h"
#include "kv/base/AtomicWrite.h"
#include "kv/base/Json.h"
#include "kv/base/JsonParse.h"
#include "kv/base/ReadFile.h"
#include "kv/host/SharedLogger.h"
#include "kv/platform/Folders.h"
#include "kv/platform/WriteAtomically.h"

namespace kv::sharedCalibration {
namespace {

constexpr double phraseRate = 48000.0;

std::filesystem::path folder() {
    return platform::userDataRoot() / "Korvel" / "Calibration";
}

std::filesystem::path calibrationFile() {
    return folder() / "calibration.json";
}

std::filesystem::path phraseFile() {
    return folder() / "levelling-phrase.wav";
}

// A path that cannot be examined counts as no file; the error_code form keeps the check from
// throwing.
bool isRegularFile(std::filesystem::path const& path) {
    std::error_code failure;
    return std::filesystem::is_regular_file(path, failure) && !failure;
}

}  // namespace

namespace detail {

std::optional<audio::Calibration> parse(std::string_view bytes) {
    json const value = parseJsonOrDiscarded(bytes);
    if (value.is_discarded()) return std::nullopt;
    return audio::Calibration::fromJson(value);
}

}  // namespace detail

std::optional<audio::Calibration> read() {
    std::optional<std::string> const bytes = kv::readFile(calibrationFile(), maxSettingsFileBytes);
    if (!bytes) return std::nullopt;
    return detail::parse(*bytes);
}

// Returns false after logging the reason, so a caller need not log it again. Invalid UTF-8 is
// replaced instead of making dump throw.
bool write(audio::Calibration const& calibration) {
    std::string error;
    if (platform::writeAtomically(calibrationFile(),
                                  calibration.toJson().dump(2, ' ', false, json::error_handler_t::replace),
                                  error))
        return true;
    sharedLogger::get()->log(diag::Level::warning, "host", "the calibration was not saved: " + error);
    return false;
}

std::vector<float> readPhrase() {
    std::filesystem::path const file = phraseFile();
    if (!isRegularFile(file)) return {};
    std::string error;
    std::optional<Wav> const wav = readWav(file, error);
    // The phrase is not resampled, so another rate is refused: 48000.4 Hz passes, 44100 Hz does
    // not. Of several channels the first is used.
    if (!wav || std::abs(wav->sampleRate - phraseRate) > 0.5 || wav->audio.channelCount() == 0) return {};
    float const* const first = wav->audio.channel(0);
    return {first, first + wav->audio.frameCount()};
}

namespace detail {

// Writes the phrase as a mono 32-bit float WAV. Empty samples, a folder that cannot be made or a
// failed encoding return before the old phrase is touched, and no failure is reported to the
// caller.
void writePhrase(std::span<float const> samples, kv::detail::FileCalls const& calls) {
    if (samples.empty()) return;
    std::error_code failure;
    std::filesystem::create_directories(folder(), failure);
    if (failure) return;
    float const* channels[] = {samples.data()};
    std::vector<std::byte> const bytes =
        encodeWav(ConstAudioBlock{channels, 1, 0, samples.size()}, phraseRate, WavEncoding::Float32);
    if (bytes.empty()) return;
    // Through "levelling-phrase.wav.writing", created new (a name left by a crash or
    // planted there is passed over for a numbered ".writing" name), synced and renamed
    // over the phrase; on failure it is removed and the old phrase stays.
    std::filesystem::path const target = phraseFile();
    (void)kv::detail::writeDurably(target, {reinterpret_cast<char const*>(bytes.data()), bytes.size()}, calls,
                                   kv::detail::temporaryNamesEndingIn(target, ".writing"));
}

}  // namespace detail

void writePhrase(std::span<float const> samples) {
    detail::writePhrase(samples, kv::detail::systemFileCalls());
}

}  // namespace kv::sharedCalibration
