#pragma once

#include <string_view>

/// The notices text the page shows in its About section: the version line and terms,
/// then the copyright and licence texts of the linked libraries and of the page's own
/// packages; assembled at build time.
namespace kv::notices {

std::string_view licencesText();

}  // namespace kv::notices
