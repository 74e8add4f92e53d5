#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "kv/backing/DecodeFile.h"
#include "kv/base/JsonFwd.h"
#include "kv/protocol/RequestTable.h"

namespace kv {
class BackingPlayer;
class Engine;
}  // namespace kv

namespace kv::backing {

/// What the host gives the backing track.
struct BackingOptions {
    /// Decode on a loader thread (the app does); false decodes inside the call that loads.
    bool loadOnThread = false;
    /// The host's open-file dialog: called with a callback that the host calls once, on the
    /// main thread, with the chosen file or nothing. May be empty (no dialog).
    std::function<void(std::function<void(std::optional<std::filesystem::path>)>)> chooseFile;
    /// Told each file chosen in that dialog; may be empty.
    std::function<void(std::filesystem::path const&)> fileChosen;
    /// The monotonic clock in nanoseconds; empty: kv::rt::nowNanoseconds. Tests step it.
    std::function<std::int64_t()> clock;
    /// The decoder; empty: decodeFile. Tests hold or fail it.
    std::function<std::optional<Decoded>(std::filesystem::path const&, double rate, std::string& error)>
        decode;
};

/// The app's backing track: loads a WAV, FLAC or MP3 file on a loader thread, hands the
/// clip to the engine's backing player, keeps the track's settings (loop, speed, pitch,
/// level, follow), answers the page's "backing.get", "backing.open", "backing.set" and
/// "backing.close", and gives the state and telemetry the page shows. A change of the
/// engine's rate reloads the track at the new rate, keeping its place and loop.
///
/// Threads: everything on the main thread (the dialog's callback too), except the
/// decoding. At most one loader thread exists; it writes only its own `Loading`'s result
/// and error and then sets `done` (release), which the main thread reads (acquire). The
/// main thread joins it whenever it is joinable, before the `Loading` goes away (a new
/// load, "backing.close", `waitForLoad`, the destructor), so it is never detached and a
/// finished thread is never destroyed unjoined.
class BackingTrack {
public:
    /// One load in progress.
    struct Loading {
        std::filesystem::path path;
        double rate = 0.0;  ///< the engine rate to decode for
        std::thread thread;
        std::atomic<bool> done{false};  ///< set by the decode last
        std::optional<Decoded> result;
        std::string error;
        std::optional<double> position;  ///< seconds to seek to after loading: a reload
        bool play = false;               ///< start playing after loading
    };

    /// `player` is the engine's backing player; both outlive the track. Sets the player's
    /// speed to 1, pitch to 0, gain to 1 and follow off.
    BackingTrack(Engine& engine, BackingPlayer& player, BackingOptions options);
    /// A late dialog answer does nothing; waits for a running load, unloads the player.
    ~BackingTrack();
    BackingTrack(BackingTrack const&) = delete;
    BackingTrack& operator=(BackingTrack const&) = delete;

    // Main thread.

    /// Loads a file: the loop becomes off over the whole new track, paused at 0.
    void load(std::filesystem::path const& path);
    /// Starts a load for the engine's current rate (a running one is waited for and
    /// dropped). `position` (seconds) marks a reload that keeps the loop and seeks there.
    void startLoading(std::filesystem::path const& path, std::optional<double> position, bool play);
    /// Takes a finished load's result: hands its clip to the player, or shows its error.
    void finishLoading();
    /// Waits for the loader thread, then finishLoading.
    void waitForLoad();
    /// The 33 ms tick: frees returned clips, finishes a load, follows the player's playing
    /// state, and reloads the track when the engine's rate changed.
    void update();

    /// The reply to one of the page's four requests: {"ok": true, "value": ...} or
    /// {"ok": false, "error": text}.
    json handle(std::string_view name, json const& argument);
    using Handler = std::function<json(BackingTrack&, json const& argument)>;
    /// The backing-track requests, bound once.
    static protocol::RequestTable<Handler> const& requestTable();
    json state() const;
    /// [playing (0 or 1), position in seconds, length in seconds].
    json telemetry() const;

    /// Grows by 1 with every change the page should see ("backing.changed").
    std::uint64_t revision() const noexcept { return revisionCount; }
    /// A load is in progress and its decode has ended (its result waits for the tick).
    bool isLoadDecoded() const noexcept;
    /// The engine's prepared rate, else 48000.
    double rate() const noexcept;

private:
    struct Loop {
        bool on = false;
        double start = 0.0;  ///< seconds
        double end = 0.0;
    };

    json set(json const& argument);
    json open(json const& argument);
    json close();
    void chosen(std::optional<std::filesystem::path> const& path);
    /// Sends the stored loop to the player; false when it refused.
    bool sendLoop();
    /// Joins the loader thread whenever it is joinable and drops the load.
    void dropLoading();
    /// Decodes into the load, turning anything thrown into its error.
    static void decodeInto(Loading& loading, BackingOptions const& options);
    std::int64_t now() const;

    Engine& engine;
    BackingPlayer& player;
    BackingOptions options;
    std::uint64_t revisionCount = 1;
    std::unique_ptr<Loading> loading;
    std::optional<Decoded> track;  ///< its clip already handed to the player
    std::filesystem::path path;
    double trackRate = 0.0;
    Loop loop;
    double speed = 1.0;
    double pitch = 0.0;
    double levelDb = 0.0;
    bool follow = false;
    std::string error;
    bool choosing = false;
    bool playing = false;
    bool awaiting = false;
    std::int64_t requestedAt = 0;
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

}  // namespace kv::backing
