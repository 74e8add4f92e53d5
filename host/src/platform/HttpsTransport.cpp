#include "kv/platform/HttpsTransport.h"

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kv/feed/Address.h"

namespace kv::platform {
namespace {

constexpr long maxRedirects = 5;
constexpr int waitStepMs = 100;             // how often a waiting call looks at the cancel flag
constexpr long connectTimeoutSeconds = 45;  // the request's own time-out
constexpr long idleTimeoutSeconds = 30;     // no data for this long ends the exchange
constexpr long exchangeTimeoutSeconds = 1800;

struct CurlEasyFree {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlMultiFree {
    void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
struct CurlUrlFree {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
struct CurlListFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct CurlTextFree {
    void operator()(char* text) const { curl_free(text); }
};

/// One call's state, written by curl's callbacks on the calling thread.
struct Exchange {
    CURL* easy = nullptr;
    std::uint64_t maxBytes = 0;
    bool followRedirects = false;
    std::vector<std::byte> body;
    std::optional<std::string> error;  // the first error is final
    bool inHead = false;               // between a status line and its blank line
    bool sawLocation = false;
    bool redirecting = false;   // a redirect head was passed on for curl to follow
    bool bodyAccepted = false;  // the final response's head was accepted

    void fail(std::string text) {
        if (!error) error = std::move(text);
    }
};

/// "http://127.0.0.1", an optional port of digits, then the end or a path. Nothing else
/// may sit in the authority: "http://127.0.0.1:1@127.0.0.2/" names another host behind
/// user information.
bool isLoopbackAddress(std::string_view address) {
    constexpr std::string_view prefix = "http://127.0.0.1";
    if (!address.starts_with(prefix)) return false;
    std::string_view rest = address.substr(prefix.size());
    if (rest.starts_with(':')) {
        std::size_t const digits = rest.find_first_not_of("0123456789", 1);
        if (digits == 1) return false;
        rest.remove_prefix(std::min(digits, rest.size()));
    }
    return rest.empty() || rest.front() == '/';
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

bool isRedirectStatus(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string tooLarge(std::uint64_t maxBytes) {
    return "it is larger than " + std::to_string(maxBytes) + " bytes";
}

/// Judges each response head at its closing blank line: informational heads are skipped,
/// redirects are passed on or refused, and anything but a success stops the exchange
/// before its body.
std::size_t onHeaderLine(char* data, std::size_t size, std::size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    std::size_t const bytes = size * count;
    std::string_view const line(data, bytes);
    if (line.starts_with("HTTP/")) {
        exchange.inHead = true;
        exchange.sawLocation = false;
        exchange.bodyAccepted = false;
        return bytes;
    }
    if (!exchange.inHead) return bytes;  // trailers after a chunked body
    if (line != "\r\n" && line != "\n") {
        if (startsWithNoCase(line, "location:") &&
            line.substr(9).find_first_not_of(" \t\r\n") != std::string_view::npos)
            exchange.sawLocation = true;
        return bytes;
    }
    exchange.inHead = false;
    long status = 0;
    curl_easy_getinfo(exchange.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return bytes;
    if (isRedirectStatus(status) && exchange.sawLocation) {
        if (!exchange.followRedirects) {
            exchange.fail("the address was redirected");
            return 0;
        }
        // curl itself refuses the sixth redirect and any to another scheme than https.
        exchange.redirecting = true;
        return bytes;
    }
    if (status < 200 || status > 299) {
        exchange.fail("the server answered " + std::to_string(status));
        return 0;
    }
    curl_off_t declared = -1;
    curl_easy_getinfo(exchange.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
    if (declared > 0 && std::uint64_t(declared) > exchange.maxBytes) {
        exchange.fail(tooLarge(exchange.maxBytes));
        return 0;
    }
    exchange.bodyAccepted = true;
    return bytes;
}

std::size_t onBodyBytes(char* data, std::size_t size, std::size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    std::size_t const bytes = size * count;
    if (!exchange.bodyAccepted) return bytes;  // the body of a redirect being followed
    // Checked before appending, so the buffer never grows past the limit.
    if (bytes > exchange.maxBytes - exchange.body.size()) {
        exchange.fail(tooLarge(exchange.maxBytes));
        return 0;
    }
    try {
        auto const* first = reinterpret_cast<std::byte const*>(data);
        exchange.body.insert(exchange.body.end(), first, first + bytes);
    } catch (...) {  // nothing may be thrown through curl
        exchange.fail("the connection broke");
        return 0;
    }
    return bytes;
}

/// Whether a failed certificate check failed only on the name. A chain that does not
/// check out leaves OpenSSL's reason in the verify result; curl's own name check, run on
/// a chain that did, leaves it clear or sets X509_V_ERR_UNSPECIFIED, and OpenSSL's name
/// check (where curl hands it the name) sets one of the two mismatch codes.
bool isNameMismatch(CURL* easy) {
    long result = -1;
    if (curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &result) != CURLE_OK) return false;
    return result == X509_V_OK || result == X509_V_ERR_UNSPECIFIED ||
           result == X509_V_ERR_HOSTNAME_MISMATCH || result == X509_V_ERR_IP_ADDRESS_MISMATCH;
}

/// curl's own failures in the four groups callers tell apart.
std::string textFor(CURLcode code, Exchange const& exchange, std::string const& host) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return "it took too long";
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
            return "no answer from " + (host.empty() ? std::string("the server") : host) +
                   " (offline, or the address is wrong)";
        case CURLE_TOO_MANY_REDIRECTS:
            return "it was redirected too often, or away from https";
        case CURLE_PEER_FAILED_VERIFICATION:
            // Saying that the name failed tells a user who typed a wrong host, or met a
            // server posing as another, more than a broken connection would.
            if (isNameMismatch(exchange.easy) && !host.empty())
                return "the server's certificate is not for " + host;
            return "the connection broke";
        case CURLE_UNSUPPORTED_PROTOCOL:
            // Only a redirect can reach a scheme the address check did not pass.
            if (exchange.redirecting) return "it was redirected too often, or away from https";
            return "the connection broke";
        default:
            return "the connection broke";
    }
}

std::string hostOf(CURLU* url) {
    char* host = nullptr;
    if (curl_url_get(url, CURLUPART_HOST, &host, 0) != CURLUE_OK) return {};
    std::unique_ptr<char, CurlTextFree> const owned(host);
    return host;
}

void initialiseCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

/// Runs the exchange in 100 ms steps, looking at the cancel flag after each.
void perform(Exchange& exchange, HttpsOptions const& options, std::string const& host) {
    std::unique_ptr<CURLM, CurlMultiFree> const multi(curl_multi_init());
    if (!multi || curl_multi_add_handle(multi.get(), exchange.easy) != CURLM_OK) {
        exchange.fail("the connection broke");
        return;
    }
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
            exchange.fail("the connection broke");
            break;
        }
        if (running == 0) {
            int left = 0;
            while (CURLMsg const* message = curl_multi_info_read(multi.get(), &left)) {
                if (message->msg == CURLMSG_DONE && message->data.result != CURLE_OK)
                    exchange.fail(textFor(message->data.result, exchange, host));
            }
            break;
        }
        curl_multi_poll(multi.get(), nullptr, 0, waitStepMs, nullptr);
        if (options.cancel && options.cancel->load()) {
            exchange.fail("the download was stopped");
            break;
        }
    }
    curl_multi_remove_handle(multi.get(), exchange.easy);
}

kv::feed::Response fetch(HttpsOptions const& options, kv::feed::Request const& request) {
    kv::feed::Response response;
    bool const loopback = options.allowLoopback && isLoopbackAddress(request.url);
    if (!loopback && !kv::feed::urlProblem(request.url).empty()) {
        response.error = "only https addresses are fetched";
        return response;
    }
    initialiseCurl();
    std::unique_ptr<CURLU, CurlUrlFree> const url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), 0) != CURLUE_OK) {
        response.error = "the address is not one";
        return response;
    }
    std::string const host = hostOf(url.get());

    std::unique_ptr<CURL, CurlEasyFree> const easy(curl_easy_init());
    curl_slist* headers = nullptr;
    for (char const* header : {"Accept: */*", "Cache-Control: no-cache", "User-Agent: Korvel", "Expect:"})
        headers = curl_slist_append(headers, header);
    if (!request.body.empty()) headers = curl_slist_append(headers, "Content-Type: application/json");
    std::unique_ptr<curl_slist, CurlListFree> const headerList(headers);
    if (!easy || !headers) {
        response.error = "the connection broke";
        return response;
    }

    Exchange exchange;
    exchange.easy = easy.get();
    exchange.maxBytes = request.maxBytes;
    exchange.followRedirects = request.followRedirects;

    CURL* const handle = easy.get();
    curl_easy_setopt(handle, CURLOPT_CURLU, url.get());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, loopback ? "http,https" : "https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, maxRedirects);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.caFile.empty()) {
        curl_easy_setopt(handle, CURLOPT_CAINFO, options.caFile.c_str());
        curl_easy_setopt(handle, CURLOPT_CAPATH, static_cast<char const*>(nullptr));
    }
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    if (!request.body.empty()) {
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
    }
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, connectTimeoutSeconds);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, idleTimeoutSeconds);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, exchangeTimeoutSeconds);
    // Worker threads: no signals for name look-ups or broken pipes.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, onHeaderLine);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, onBodyBytes);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &exchange);

    perform(exchange, options, host);
    if (exchange.error) {
        response.error = std::move(*exchange.error);
        return response;
    }
    response.body = std::move(exchange.body);
    return response;
}

}  // namespace

kv::feed::Transport httpsTransport(HttpsOptions options) {
    return
        [options = std::move(options)](kv::feed::Request const& request) { return fetch(options, request); };
}

}  // namespace kv::platform
