#pragma once

#include <string>
#include <string_view>

/// Where our page lives and what it may reach: the "korvel" scheme served by the host,
/// the navigation rule and the Content-Security-Policy every answer carries. A page that
/// is not ours never gets the bridge: navigation away from our origin is refused, and
/// https links the user follows open in the browser instead.
namespace kv::webview {

/// The custom scheme the host answers.
inline constexpr std::string_view pageScheme = "korvel";
/// The page's home address; every address of our page begins with it.
inline constexpr std::string_view homeAddress = "korvel://app/";

/// Whether an address belongs to our page (begins with the home address).
bool isOwnPage(std::string_view address) noexcept;

enum class Navigation {
    load,           ///< one of our page's addresses
    refuse,         ///< anything else
    openInBrowser,  ///< an https link the user followed: the browser shows it
};

/// What to do when a frame of the view wants to go to `address`; `followedByUser` is
/// true for a link the user clicked.
Navigation navigationFor(std::string_view address, bool followedByUser);

/// The Content-Security-Policy of every answer: scripts, styles, images, fonts, frames
/// and connections from the page's own origin only (the inline bridge script by its
/// hash; inline styles and data: or blob: images, fonts and media, which stay inside the
/// page), no plug-ins, no form posts, no framing of the page.
std::string const& contentSecurityPolicy();

}  // namespace kv::webview
