#pragma once

#include "kv/assets/Asset.h"
#include "kv/base/JsonFwd.h"

#include <cstddef>
#include <optional>
#include <span>

namespace kv::capture {

/// The decoder of the asset kind "nam": reads a neural capture file, refuses every file
/// that cannot be played safely in real time (with a sentence for the user as the error),
/// builds and trial-runs the network once, and gives a CaptureAsset. Never throws. Worker
/// threads, several at once; the context is not used.
Decoded decodeCapture(std::span<std::byte const> bytes, DecodeContext const& context);

/// The summariser of the kind "nam": a one-line description ("WaveNet, standard size",
/// "LSTM, hidden size 16, 44.1 kHz") and the estimated share of a processor core, from
/// the file alone: it neither checks nor builds the network. Nothing for files that are
/// not readable captures. Never throws. Any thread.
std::optional<AssetSummary> summariseCapture(std::span<std::byte const> bytes);

/// A rough share of one processor core at 48 kHz that a network object (and what it
/// nests) takes, from its weight counts; 0 beyond nesting level 3 or for a non-network.
double costOf(json const& network, int level);

}  // namespace kv::capture
