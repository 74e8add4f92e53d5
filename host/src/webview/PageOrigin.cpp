/*
 * Decides which addresses belong to the page, what a navigation may do, and which content policy
 * the page is served under. An address outside the page goes to the browser only if the user
 * followed it and the address check finds no problem; otherwise it is refused.
 */
#include "kv/webview/PageOrigin.h"

#include <cstddef>
#include <span>

#include "kv/base/Base64.h"
#include "kv/feed/Address.h"
#include "kv/feed/Sha256.h"
#include "kv/webview/PageScripts.h"

namespace kv::webview {

bool isOwnPage(std::string_view address) noexcept {
    return address.starts_with(homeAddress);
}

Navigation navigationFor(std::string_view address, bool followedByUser) {
    if (isOwnPage(address)) return Navigation::load;
    if (followedByUser && kv::feed::urlProblem(address).empty()) return Navigation::openInBrowser;
    return Navigation::refuse;
}

std::string const& contentSecurityPolicy() {
    // The bridge script is also written into the page's head; its hash lets exactly that
    // inline script run and no other.
    static std::string const policy = [] {
        // The hash must cover exactly the bytes that withScript puts between the script tags; a
        // single added space or line break there would make the browser block the inline script.
        std::string_view const script = hostScript();
        kv::feed::Sha256 hash;
        hash.add(std::as_bytes(std::span(script.data(), script.size())));
        auto const digest = hash.finish();
        std::string const scriptHash = "'sha256-" + kv::encodeBase64(digest) + "'";
        return "default-src 'self'; script-src 'self' " + scriptHash +
               "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' data:; "
               "media-src 'self' blob:; worker-src 'self' blob:; connect-src 'self'; object-src 'none'; "
               "base-uri 'self'; form-action 'none'; frame-ancestors 'none'";
    }();
    return policy;
}

}  // namespace kv::webview
