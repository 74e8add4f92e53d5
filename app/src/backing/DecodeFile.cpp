/*
 * Turns an audio file into a clip of two channels at the requested rate, with an overview of its
 * peaks. decodeFile reads the bytes within a size limit and passes them to decodeBytes, which
 * decodes, checks the length, forms two channels and resamples if needed. Problems found on the
 * way fill error with a sentence naming the file and return nullopt.
 */
#include "kv/backing/DecodeFile.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <system_error>
#include <utility>

#include "kv/assets/AudioDecoding.h"
#include "kv/assets/Resample.h"
#include "kv/base/ReadFile.h"

namespace kv::backing {

namespace {

std::string quotedName(std::string_view name) { return "\"" + std::string(name) + "\""; }

/// The peaks of both channels in min(600, max(1, frames)) buckets, each clipped to 1.
std::vector<float> overviewOf(AudioBuffer const& audio) {
    std::uint64_t const frames = audio.frameCount();
    // An empty clip still gets one value, 0; the loop below then does not run, so nothing is
    // divided by zero.
    std::size_t const count = static_cast<std::size_t>(std::clamp<std::uint64_t>(frames, 1, overviewValues));
    std::vector<float> overview(count, 0.0f);
    for (std::uint64_t c = 0; c < audio.channelCount(); ++c) {
        float const* samples = audio.channel(c);
        for (std::uint64_t i = 0; i < frames; ++i) {
            // Spreads the frames evenly: with 1200 frames and 600 buckets, frames 0 and 1 share
            // bucket 0 and frame 1199 falls in bucket 599. The index stays below count because i
            // is below frames.
            float& bucket = overview[static_cast<std::size_t>(i * count / frames)];
            bucket = std::max(bucket, std::min(1.0f, std::fabs(samples[i])));
        }
    }
    return overview;
}

}  // namespace

std::string minutesOf(double seconds) {
    // Rounds before splitting, so 119.6 gives "2:00" and not "1:60"; 125.4 gives "2:05".
    auto const whole = static_cast<long long>(std::round(seconds));
    long long const minutes = whole / 60;
    long long const rest = whole - 60 * minutes;
    return std::to_string(minutes) + ":" + (rest < 10 ? "0" : "") + std::to_string(rest);
}

std::optional<Decoded> decodeBytes(std::span<std::byte const> bytes, std::string_view fileName, double rate,
                                   std::string& error) {
    std::string decoderError;
    std::optional<DecodedAudio> decoded = decodeAudio(bytes, decoderError);
    if (!decoded) {
        error = quotedName(fileName) + " could not be played: " + decoderError;
        return std::nullopt;
    }
    std::uint64_t const frames = decoded->audio.frameCount();
    double const fileSeconds = static_cast<double>(frames) / decoded->sampleRate;
    // Checked at the file's own rate, before the work of copying and resampling.
    if (fileSeconds > maxSeconds) {
        error = quotedName(fileName) + " is " + minutesOf(fileSeconds) + " long; a backing track can be up to " +
                minutesOf(maxSeconds);
        return std::nullopt;
    }
    Decoded result;
    result.name = std::string(fileName);
    result.format = toString(decoded->format);
    result.sampleRate = decoded->sampleRate;
    result.channels = decoded->audio.channelCount();

    // The player always gets two channels: a mono file plays on both sides, and channels
    // past the second are dropped.
    AudioBuffer stereo(2, frames);
    std::uint64_t const second = decoded->audio.channelCount() > 1 ? 1 : 0;
    std::copy_n(decoded->audio.channel(0), frames, stereo.channel(0));
    std::copy_n(decoded->audio.channel(second), frames, stereo.channel(1));
    double const fileRate = decoded->sampleRate;
    // Frees the decoded audio before resampling, so that a long file is not held in memory three
    // times over. Whatever is needed from it must be read above.
    decoded.reset();

    result.clip = std::make_unique<BackingClip>();
    // With equal rates the samples are moved over unchanged.
    if (std::fabs(fileRate - rate) < 1e-6)
        result.clip->audio = std::move(stereo);
    else
        result.clip->audio = resample(std::as_const(stereo).block(), fileRate, rate);
    result.clip->mixDown();
    // Measured on the finished clip, because seeks and loop ends are computed from this length at
    // this rate. The sampleRate reported above remains the file's own.
    result.seconds = static_cast<double>(result.clip->audio.frameCount()) / rate;
    result.overview = overviewOf(result.clip->audio);
    return result;
}

std::optional<Decoded> decodeFile(std::filesystem::path const& path, double rate, std::string& error) {
    std::string const name = path.filename().string();
    FileProblem problem = FileProblem::none;
    // When no bytes come back, problem selects the message below; an empty file is still passed
    // on, and the decoder decides.
    std::optional<std::vector<std::byte>> const bytes = kv::readFileBytes(path, maxFileBytes, &problem);
    if (bytes) return decodeBytes(*bytes, name, rate, error);
    if (problem == FileProblem::missing)
        error = quotedName(name) + " could not be read: it may have been moved or removed";
    else if (problem == FileProblem::tooLarge)
        error = quotedName(name) + " is larger than 1 GB";
    else
        error = quotedName(name) + " could not be read";
    return std::nullopt;
}

}  // namespace kv::backing
