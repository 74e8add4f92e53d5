#pragma once

#include <filesystem>
#include <string>

#include "kv/base/Json.h"

/// The computed part of the factory content folder, written by the kv_content tool at
/// build time: the cab models under cabs/ and the default sampler instrument under
/// instruments/. The same bytes on every run.
namespace kv::content {

/// Writes everything computed into `folder` (made when missing); false with `error`.
bool writeGeneratedContent(std::filesystem::path const& folder, std::string& error);

/// A JSON file as the content folder keeps them: two-space indented, a final newline.
bool writeJsonFile(std::filesystem::path const& file, json const& value, std::string& error);

}  // namespace kv::content
