// The app-only requests: each goes to the part that owns it, in a fixed order, so that a
// request whose part is missing falls through to the session and the engine protocol.

#include <algorithm>
#include <utility>
#include <variant>

#include "kv/app/AppAudio.h"
#include "kv/app/AppParts.h"
#include "kv/app/AppUpdates.h"
#include "kv/app/Menu.h"
#include "kv/app/NativeMenu.h"
#include "kv/base/Json.h"
#include "kv/platform/Folders.h"
#include "kv/platform/WriteAtomically.h"
#include "kv/protocol/Requests.h"

namespace kv::app {
namespace {

template <std::size_t count>
bool listed(std::array<std::string_view, count> const& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

json partsSuccess(json value) {
    return {{"ok", true}, {"value", std::move(value)}};
}

json partsFailure(std::string text) {
    return {{"ok", false}, {"error", std::move(text)}};
}

}  // namespace

bool AppParts::handle(std::string_view name, json const& argument, Reply& reply) {
    namespace requests = protocol::requests;
    if (options.audio != nullptr) {
        if (name == "audio.get") {
            reply(partsSuccess(options.audio->state()));
            return true;
        }
        if (name == "audio.set") {
            reply(options.audio->change(argument));
            return true;
        }
        if (name == "calibration.get" || name == "calibration.start" || name == "calibration.stop" ||
            name == "calibration.finish") {
            reply(options.audio->calibration(name, argument));
            return true;
        }
    }
    if (listed(requests::recorderRequests, name) || listed(requests::catcherRequests, name)) {
        reply(takes->handle(name, argument));
        return true;
    }
    if (options.updates != nullptr && listed(requests::updateRequests, name)) {
        reply(options.updates->handle(name, argument));
        return true;
    }
    if (listed(requests::practiceRequests, name)) {
        reply(practice->handle(name, argument));
        return true;
    }
    if (name == "backing.open" && argument.is_object() && argument.contains("take")) {
        reply(takeAsBacking(argument));
        return true;
    }
    if (name == "practice.export") {
        exportPractice(argument, std::move(reply));
        return true;
    }
    if (listed(requests::backingRequests, name)) {
        reply(track->handle(name, argument));
        return true;
    }
    if (name == "app.setMenu" && options.menu != nullptr) {
        reply(setMenu(argument));
        return true;
    }
    return false;
}

json AppParts::takeAsBacking(json const& argument) {
    json const& id = argument["take"];
    std::optional<std::filesystem::path> const file =
        takes->audioOf(id.is_string() ? id.get_ref<std::string const&>() : std::string());
    if (!file) return partsFailure("no such take");
    return track->handle("backing.open", {{"file", file->string()}});
}

json AppParts::setMenu(json const& argument) {
    MenusOrError read = parseMenus(argument);
    if (auto const* error = std::get_if<std::string>(&read)) return partsFailure(*error);
    options.menu->set(std::get<std::vector<Menu>>(read));
    return partsSuccess(json::object());
}

void AppParts::exportPractice(json const& argument, Reply reply) {
    if (saveDialogOpen) {
        reply(partsFailure("a save dialog is already open"));
        return;
    }
    json made = practice->handle("practice.csv", argument);
    if (auto const ok = made.find("ok"); ok == made.end() || *ok != true) {
        reply(std::move(made));
        return;
    }
    std::string fileName;
    std::string csv;
    if (json const& value = made["value"]; value.is_object()) {
        fileName = value.value("name", std::string());
        csv = value.value("csv", std::string());
    }
    saveDialogOpen = true;

    platform::FileDialog dialog;
    dialog.kind = platform::FileDialog::Kind::save;
    dialog.title = "Save the practice log as CSV";
    dialog.folder = platform::userDocuments();
    dialog.fileName = fileName;
    dialog.extensions = {"csv"};
    std::weak_ptr<bool> living = alive;
    auto completion = [this, living, csv = std::move(csv),
                       reply = std::move(reply)](std::optional<std::filesystem::path> chosen) {
        if (living.expired()) return;
        saveDialogOpen = false;
        if (!chosen) {
            reply(partsSuccess({{"path", nullptr}}));
            return;
        }
        std::string error;
        bool const written = options.seams.writeFile ? options.seams.writeFile(*chosen, csv, error)
                                                     : platform::writeAtomically(*chosen, csv, error);
        if (written)
            reply(partsSuccess({{"path", chosen->string()}}));
        else
            reply(partsFailure("the practice log could not be written to " + chosen->string()));
    };
    if (options.seams.showDialog)
        options.seams.showDialog(dialog, options.post, std::move(completion));
    else
        platform::showFileDialog(dialog, options.post, std::move(completion));
}

}  // namespace kv::app
