#include "kv/webview/WebHost.h"

#include <webkit2/webkit2.h>

#include <string>
#include <utility>

#include "kv/base/Json.h"
#include "kv/platform/Desktop.h"
#include "kv/protocol/Reply.h"
#include "kv/webview/PageOrigin.h"
#include "kv/webview/PageScripts.h"
#include "kv/webview/PostedMessage.h"

namespace kv::webview {

struct WebHost::Impl {
    WebHostOptions options;
    WebKitWebView* view = nullptr;  // the host's own reference

    void received(std::string const& text, std::weak_ptr<Impl> const& self);
    /// Runs a script in the page, only while the view shows our page.
    void evaluate(std::string const& script) const;
};

namespace {

/// The script world that alone holds the message handler: page scripts, and any frame
/// that is not our page's top frame, cannot reach it.
constexpr char const* bridgeWorld = "korvel-bridge";
constexpr char const* handlerName = "korvelPost";
constexpr char const* postEvent = "korvel-post";
constexpr char const* viewKey = "kv-webhost";

using WeakImpl = std::weak_ptr<WebHost::Impl>;

/// `__kv_post` in the page's world hands one string to the bridge world through a DOM
/// event; only that world's relay can post to the host.
std::string const& bindingScript() {
    static std::string const script =
        std::string(
            "window.__kv_post = function (text) {\n"
            "  if (arguments.length !== 1 || typeof text !== \"string\") return;\n"
            "  document.dispatchEvent(new CustomEvent(\"") +
        postEvent + "\", { detail: text }));\n};";
    return script;
}

std::string const& relayScript() {
    static std::string const script =
        std::string("document.addEventListener(\"") + postEvent +
        "\", function (event) {\n"
        "  if (typeof event.detail === \"string\") window.webkit.messageHandlers." +
        handlerName + ".postMessage(event.detail);\n});";
    return script;
}

void deleteWeak(gpointer data) {
    delete static_cast<WeakImpl*>(data);
}

void deleteWeakClosure(gpointer data, GClosure*) {
    delete static_cast<WeakImpl*>(data);
}

std::shared_ptr<WebHost::Impl> implOf(WebKitWebView* view) {
    if (view == nullptr) return nullptr;
    auto const* weak = static_cast<WeakImpl const*>(g_object_get_data(G_OBJECT(view), viewKey));
    return weak != nullptr ? weak->lock() : nullptr;
}

void answer(WebKitURISchemeRequest* request, guint status, std::vector<std::uint8_t> const& data,
            std::string const& mimeType) {
    GBytes* bytes = g_bytes_new(data.data(), data.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(data.size()));
    webkit_uri_scheme_response_set_status(response, status, nullptr);
    webkit_uri_scheme_response_set_content_type(response, mimeType.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", contentSecurityPolicy().c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

/// The resource adapter: every address of our scheme, for whichever host's view asks.
void answerScheme(WebKitURISchemeRequest* request, gpointer) {
    std::optional<Resource> resource;
    std::string path;
    try {
        auto const impl = implOf(webkit_uri_scheme_request_get_web_view(request));
        // The path as the page wrote it: still percent-encoded, without query or fragment.
        char const* raw = webkit_uri_scheme_request_get_path(request);
        path = raw != nullptr ? raw : "";
        if (impl && impl->options.fetch) resource = impl->options.fetch(path);
        if (resource && (path.empty() || path == "/" || path == "/index.html") &&
            resource->mimeType.starts_with("text/html")) {
            std::string_view const body(reinterpret_cast<char const*>(resource->data.data()),
                                        resource->data.size());
            std::string const page = withScript(body, hostScript());
            resource->data.assign(page.begin(), page.end());
        }
    } catch (...) {
        resource.reset();
    }
    if (resource)
        answer(request, 200, resource->data, resource->mimeType);
    else
        answer(request, 404, {}, "text/plain");
}

/// The one web context of the process, with our scheme registered once: secure (so the
/// page is a secure context) and CORS-enabled (so its ES modules load). It is ephemeral:
/// the page keeps nothing in the browser's storage, and WebKit's default context would
/// write its cache and storage folders under the program's name, outside the app's data
/// folder (and, in a plug-in, share them with the host's own web views).
WebKitWebContext* pageContext() {
    static WebKitWebContext* const context = [] {
        WebKitWebContext* made = webkit_web_context_new_ephemeral();
        std::string const scheme(pageScheme);
        webkit_web_context_register_uri_scheme(made, scheme.c_str(), answerScheme, nullptr, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(made);
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
        return made;
    }();
    return context;
}

void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    WeakImpl const& weak = *static_cast<WeakImpl const*>(data);
    auto const impl = weak.lock();
    if (!impl || impl->view == nullptr) return;
    // A message counts only while the view shows our page.
    char const* shown = webkit_web_view_get_uri(impl->view);
    if (shown == nullptr || !isOwnPage(shown)) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (value == nullptr || !jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    if (text == nullptr) return;
    std::string const posted(text);
    g_free(text);
    try {
        impl->received(posted, weak);
    } catch (...) {
        // A request callback's failure must not unwind through WebKit.
    }
}

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                        gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    char const* address = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    bool const followed =
        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
        webkit_navigation_action_is_user_gesture(action);
    Navigation const choice = navigationFor(address != nullptr ? address : "", followed);
    // Our page opens no windows of its own: a new window is never made here.
    if (choice == Navigation::load && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    if (choice == Navigation::openInBrowser) kv::platform::openUrl(address);
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void addScript(WebKitUserContentManager* manager, std::string const& source, char const* world) {
    std::string const pattern = std::string(homeAddress) + "*";
    char const* const allow[] = {pattern.c_str(), nullptr};
    WebKitUserScript* script =
        world != nullptr
            ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, allow,
                                               nullptr)
            : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
}

}  // namespace

void WebHost::Impl::received(std::string const& text, std::weak_ptr<Impl> const& self) {
    PostedMessage message = readPostedMessage(text);
    if (message.kind == PostedMessage::Kind::loaded) {
        if (options.loaded) options.loaded();
        return;
    }
    if (message.kind != PostedMessage::Kind::request || !options.request) return;
    std::int64_t const id = message.id;
    ReplyFunction reply = [self, id](json const& value) {
        if (auto const impl = self.lock()) impl->evaluate(replyScript(id, value));
    };
    if (!message.refusal.empty()) {
        reply(protocol::failure(std::move(message.refusal)));
        return;
    }
    options.request(message.name, message.argument, std::move(reply));
}

void WebHost::Impl::evaluate(std::string const& script) const {
    if (view == nullptr) return;
    char const* shown = webkit_web_view_get_uri(view);
    if (shown == nullptr || !isOwnPage(shown)) return;
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

WebHost::WebHost(WebHostOptions options) : impl(std::make_shared<Impl>()) {
    impl->options = std::move(options);
    if (!gtk_init_check(nullptr, nullptr)) return;
    WebKitWebContext* context = pageContext();

    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    // The relay first, so that it listens before the page can post.
    addScript(manager, relayScript(), bridgeWorld);
    addScript(manager, std::string(hostScript()), nullptr);
    addScript(manager, bindingScript(), nullptr);
    g_signal_connect_data(manager, (std::string("script-message-received::") + handlerName).c_str(),
                          G_CALLBACK(onScriptMessage), new WeakImpl(impl), deleteWeakClosure,
                          GConnectFlags{});
    webkit_user_content_manager_register_script_message_handler_in_world(manager, handlerName, bridgeWorld);

    GtkWidget* widget = GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", manager, nullptr));
    g_object_unref(manager);
    impl->view = WEBKIT_WEB_VIEW(g_object_ref_sink(widget));
    g_object_set_data_full(G_OBJECT(impl->view), viewKey, new WeakImpl(impl), deleteWeak);
    g_signal_connect(impl->view, "decide-policy", G_CALLBACK(onDecidePolicy), nullptr);

    WebKitSettings* settings = webkit_web_view_get_settings(impl->view);
    webkit_settings_set_enable_developer_extras(settings, impl->options.debug ? TRUE : FALSE);
    // Page scripts never read the clipboard; the view's own copy and paste keys still work.
    webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
    // The page is a still panel with a few small moving bars and no 3D, canvas or
    // animation: painting only what changed costs a fraction of compositing every layer
    // of every frame, which without a graphics card runs on the processor as well; and
    // without OpenGL to set up in either process the first frame comes sooner.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    GdkRGBA const transparent{0, 0, 0, 0};
    webkit_web_view_set_background_color(impl->view, &transparent);

    if (!impl->options.url.empty())
        webkit_web_view_load_uri(impl->view, impl->options.url.c_str());
    else if (impl->options.fetch)
        webkit_web_view_load_uri(impl->view, std::string(homeAddress).c_str());
}

WebHost::~WebHost() {
    if (impl->view != nullptr) {
        WebKitWebView* view = std::exchange(impl->view, nullptr);
        gtk_widget_destroy(GTK_WIDGET(view));
        g_object_unref(view);
    }
}

bool WebHost::ok() const {
    return impl->view != nullptr;
}

void* WebHost::nativeView() const {
    return impl->view;
}

void WebHost::emit(std::string_view event, json const& payload) {
    impl->evaluate(eventScript(event, payload));
}

}  // namespace kv::webview
