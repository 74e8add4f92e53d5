#pragma once

/// The sweep at a program's start, shared by the app and the plug-in: whatever kills a
/// save, an asset import, a pack install or an update part-way leaves files that only
/// this removes (see kv/preset/Leftovers.h).
namespace kv::host {

/// Removes what interrupted work left more than a day ago in the user's Korvel folder
/// (its libraries, packs and the app's data) and the update's work folders in the
/// temporary folder ($TMPDIR, else /tmp). Runs once per process, whoever calls first;
/// later calls return at once. Any thread but the audio thread; touches only the disk.
void removeStartLeftovers();

}  // namespace kv::host
