#include <gtk/gtk.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kv/base/Base64.h"
#include "kv/feed/PackSummary.h"
#include "kv/host/UiSession.h"
#include "kv/platform/FileDialog.h"
#include "kv/protocol/Requests.h"

namespace kv::host {

namespace {

/// The pack's own name from its pack.json, else the file's name as the user has it.
std::string packNameOf(json const& argument) {
    auto const text = [&](char const* key) {
        auto const member = argument.find(key);
        return member != argument.end() && member->is_string() ? member->get<std::string>() : std::string();
    };
    if (std::optional<std::vector<std::byte>> const bytes = decodeBase64(text("data"))) {
        std::string error;
        if (auto const summary = feed::summarizePack(*bytes, error); summary && !summary->name.empty())
            return summary->name;
    }
    return text("name");
}

bool isNativeRefusal(json const& reply) {
    auto const code = reply.find("code");
    return reply.value("ok", true) == false && code != reply.end() && code->is_string() &&
           code->get<std::string>() == protocol::errors::nativeCode;
}

/// One open question; owned by the dialog's signal connection, so a dialog that goes
/// without an answer counts as a no.
struct NativeQuestion {
    std::function<void(bool)> answer;
    bool answered = false;

    void give(bool yes) {
        if (answered) return;
        answered = true;
        answer(yes);
    }
    ~NativeQuestion() { give(false); }
};

void deleteNativeQuestion(gpointer data, GClosure*) {
    delete static_cast<NativeQuestion*>(data);
}

void onNativeResponse(GtkDialog* dialog, gint response, gpointer data) {
    static_cast<NativeQuestion*>(data)->give(response == GTK_RESPONSE_ACCEPT);
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

/// The native question: a modal warning over the session's window, "Cancel" by default.
void askInDialog(void* view, std::string const& pack, std::string const& warning,
                 std::function<void(bool)> answer) {
    auto question = std::make_unique<NativeQuestion>();
    question->answer = std::move(answer);
    // Without a display there is no one to ask: that is a no (from ~NativeQuestion).
    if (!gtk_init_check(nullptr, nullptr)) return;
    GtkWindow* parent = nullptr;
    if (view != nullptr) {
        GtkWidget* top = gtk_widget_get_toplevel(static_cast<GtkWidget*>(view));
        if (gtk_widget_is_toplevel(top) && GTK_IS_WINDOW(top)) parent = GTK_WINDOW(top);
    }
    GtkWidget* dialog =
        gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                               GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "Install the pack '%s' with its native code?",
                               pack.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", warning.c_str());
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Cancel", GTK_RESPONSE_CANCEL, "_Install", GTK_RESPONSE_ACCEPT,
                           nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    g_signal_connect_data(dialog, "response", G_CALLBACK(onNativeResponse), question.release(),
                          &deleteNativeQuestion, GConnectFlags(0));
    gtk_widget_show(dialog);
}

}  // namespace

void UiSession::installPack(json const& argument, Reply reply) {
    installOnPool(
        bridge.readPackInstall(argument),
        [this](pack::Installed const& installed) { return bridge.packInstallReply(installed); }, std::move(reply));
}

void UiSession::installOnPool(std::variant<BridgeEndpoint::PackInstallAsked, json> asked,
                              std::function<json(pack::Installed const&)> replyOf, Reply reply) {
    if (json* answered = std::get_if<json>(&asked)) {
        reply(std::move(*answered));
        return;
    }
    auto& [archive, options] = std::get<BridgeEndpoint::PackInstallAsked>(asked);
    // The files are written and synced on the engine's pool; the reload and the reply
    // follow on the main thread. A session gone by then leaves the reload to the engine's
    // next check of the packs folder.
    // The worker posts a call of `handOver`, which runs on the main thread only after this
    // function has filled it in, even when the pool ran the install inside startInstall.
    auto handOver = std::make_shared<std::function<void()>>();
    std::shared_ptr<PendingInstall> const pending = core.engine.startInstall(
        std::move(archive), options, [handOver] { platform::postToMain([handOver] { (*handOver)(); }); });
    std::weak_ptr<Shared> weak = shared;
    *handOver = [weak, pending, replyOf = std::move(replyOf), reply = std::move(reply)] {
        auto const state = weak.lock();
        if (!state || !state->owner) return;
        reply(replyOf(state->owner->core.engine.finishInstall(*pending)));
    };
}

void UiSession::installPackAsked(json const& argument, Reply reply) {
    // A page script can set "allowNative" as easily as the page can, so it means only
    // "ask": the endpoint first hears the request without it, and a pack that needs
    // consent goes in only after the user's own yes.
    json withoutConsent = argument;
    withoutConsent.erase("allowNative");
    std::weak_ptr<Shared> weak = shared;
    installPack(withoutConsent, [weak, argument, reply = std::move(reply)](json refused) mutable {
        auto const state = weak.lock();
        if (!state || !state->owner) return;
        if (!isNativeRefusal(refused))
            reply(std::move(refused));
        else
            state->owner->askNativeConsent(argument, std::move(refused), std::move(reply));
    });
}

void UiSession::askNativeConsent(json const& argument, json refused, Reply reply) {
    std::string const warning = refused.value("error", std::string());
    std::weak_ptr<Shared> weak = shared;
    auto once = std::make_shared<std::atomic<bool>>(false);
    auto answer = [weak, once, argument, refused = std::move(refused), reply = std::move(reply)](bool yes) {
        if (once->exchange(true)) return;
        // The answer may come from inside the dialog's handler: act on a later pass.
        platform::postToMain([weak, yes, argument, refused, reply] {
            auto const state = weak.lock();
            if (!state || !state->owner) return;
            if (!yes) {
                reply(refused);
                return;
            }
            json consented = argument;
            consented["allowNative"] = true;
            state->owner->installPack(consented, reply);
        });
    };
    std::string const pack = packNameOf(argument);
    if (options.testing.confirmNative)
        options.testing.confirmNative(pack, warning, std::move(answer));
    else
        askInDialog(nativeView(), pack, warning, std::move(answer));
}

}  // namespace kv::host
