#pragma once

#include <memory>
#include <string>

#include "kv/assets/AssetLocations.h"
#include "kv/base/JsonFwd.h"

namespace kv {
class Engine;
class ModuleRegistry;
}  // namespace kv

namespace kv::render {

/// A private engine whose one track plays `rig`, set up for measuring it offline: no
/// safety limiter (it would bend the rig's level and balance), no pack rescans, one
/// worker, native modules allowed. Nothing, with `error` set to the engine's complaint,
/// when the rig cannot load. Drive it with `renderOffline`.
std::unique_ptr<Engine> rigEngine(json const& rig, ModuleRegistry const& registry,
                                  AssetLocations const& locations, std::string& error);

}  // namespace kv::render
