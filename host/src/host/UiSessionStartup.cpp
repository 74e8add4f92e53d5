/*
 * Tells the page what this host is and can do, and takes in the page's own report of its start-up.
 * The page's times are shifted onto two clocks: the core's, shared by its sessions, and this
 * window's opening. Both results are then written to the log if there is one.
 */
#include <atomic>
#include <string>

#include "kv/diag/Logger.h"
#include "kv/host/UiSession.h"
#include "kv/protocol/Reply.h"

namespace kv::host {

HostInfo UiSession::hostInfo() const {
    HostInfo info;
    info.host = options.hostName;
    info.format = core.name;
    info.sampleRate = core.rate;
    info.blockSize = static_cast<std::uint64_t>(core.maxFrames);
    // These are defaults; options.features is applied last, so it can override a flag or add a new
    // one.
    json flags = json::object();
    flags["audioSettings"] = false;
    flags["calibration"] = false;
    flags["nativeMenu"] = false;
    flags["recorder"] = false;
    flags["catcher"] = false;
    flags["backing"] = false;
    flags["practiceLog"] = false;
    flags["practiceExport"] = false;
    flags["toneMatch"] = true;
    flags["exportAudio"] = true;
    flags["updater"] = false;
    flags["licences"] = true;
    flags["feedback"] = !feedbackAddress().empty();
    flags["mixer"] = false;
    flags["inputChoice"] = false;
    // The plug-in plays an instrument from MIDI: it has no audio input to meter.
    flags["audioInput"] = core.kind == PluginKind::effect;
    if (options.features.is_object())
        for (auto const& [name, value] : options.features.items()) flags[name] = value;
    info.capabilities = std::move(flags);
    return info;
}

json UiSession::startupReported(json const& argument) {
    // A page that reports its start-up counts as shown, which also keeps the fallback in tick from
    // marking it later.
    if (!shown) markShown();
    // Read before the times are recorded below, since recording "interactive" would hide that this
    // is the first such report.
    bool const firstInteractive = core.startup.interactiveMs.load(std::memory_order_relaxed) == -1.0;
    // The page's times are counted from the making of the web view. With openedMs 2000,
    // webViewMade 40 and a reported 300, the core's stage gets 2340 and the opening gets 340.
    double const base = opening.webViewMade.value_or(0.0);
    if (argument.is_object()) {
        auto const record = [&](char const* member, std::atomic<double>& stage,
                                std::optional<double>& openingTime) {
            auto const it = argument.find(member);
            // A missing or non-numeric member leaves both of its times as they were.
            if (it == argument.end() || !it->is_number()) return;
            double const ms = it->get<double>();
            StartupTimes::mark(stage, openedMs + ms + base);
            openingTime = ms + base;
        };
        record("firstPaint", core.startup.firstPaintMs, opening.firstPaint);
        record("interactive", core.startup.interactiveMs, opening.interactive);
    }
    if (core.logger) {
        // The core's line is logged only while no interactive time was known on entry; the
        // opening's line is logged for each report.
        if (firstInteractive) core.logger->log(diag::Level::info, "startup", core.startup.report());
        core.logger->log(diag::Level::info, "startup", opening.report());
    }
    return protocol::answer(json::object());
}

}  // namespace kv::host
