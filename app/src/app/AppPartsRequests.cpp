// The app-only requests: each goes to the part that owns it, and a request whose part is
// missing falls through to the session and the engine protocol.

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
#include "kv/protocol/Reply.h"
#include "kv/protocol/Requests.h"

namespace kv::app {

using protocol::answer;
using protocol::failure;

// Built once, on the first call, and then shared: the handlers capture nothing and take the
// AppParts they act on as `self`. Each one returns true when it has answered or has taken over the
// reply, and false, with the reply untouched, when its part is missing.
protocol::RequestTable<AppParts::Handler> const& AppParts::requestTable() {
    using protocol::Role;
    static protocol::RequestTable<Handler> const table = [] {
        namespace requests = protocol::requests;
        protocol::RequestTable<Handler> t("the app");
        t.bind("audio.get", [](AppParts& self, std::string_view, json const&, Reply& reply) {
            if (self.options.audio == nullptr) return false;
            reply(answer(self.options.audio->state()));
            return true;
        });
        t.bind("audio.set", [](AppParts& self, std::string_view, json const& argument, Reply& reply) {
            if (self.options.audio == nullptr) return false;
            reply(self.options.audio->change(argument));
            return true;
        });
        t.bind({"calibration.get", "calibration.start", "calibration.stop", "calibration.finish"},
               [](AppParts& self, std::string_view name, json const& argument, Reply& reply) {
                   if (self.options.audio == nullptr) return false;
                   reply(self.options.audio->calibration(name, argument));
                   return true;
               });
        // Serves both the recorder and the catcher requests. Unlike `audio`, `updates` and `menu`,
        // which may be null, `takes`, `practice` and `track` are used without a test, so they must
        // exist before the first request arrives.
        Handler const toRecorder = [](AppParts& self, std::string_view name, json const& argument,
                                      Reply& reply) {
            reply(self.takes->handle(name, argument));
            return true;
        };
        t.bind(requests::recorderRequests, toRecorder, Role::passesOn);
        t.bind(requests::catcherRequests, toRecorder, Role::passesOn);
        t.bind(
            requests::updateRequests,
            [](AppParts& self, std::string_view name, json const& argument, Reply& reply) {
                if (self.options.updates == nullptr) return false;
                reply(self.options.updates->handle(name, argument));
                return true;
            },
            Role::passesOn);
        t.bind(
            requests::practiceRequests,
            [](AppParts& self, std::string_view name, json const& argument, Reply& reply) {
                reply(self.practice->handle(name, argument));
                return true;
            },
            Role::passesOn);
        // Returns true before there is an answer: the reply moves into exportPractice, which may
        // keep it until the user closes the save dialog. After a true result the caller must not
        // use its reply again.
        t.bind("practice.export", [](AppParts& self, std::string_view, json const& argument, Reply& reply) {
            self.exportPractice(argument, std::move(reply));
            return true;
        });
        // "backing.open" with a take plays that take's recording.
        t.bind(
            requests::backingRequests,
            [](AppParts& self, std::string_view name, json const& argument, Reply& reply) {
                // The presence of the key decides, not its value: {"file": "a.wav"} goes to the
                // track as it came, while {"take": "t1"} and even {"take": null} go to
                // takeAsBacking.
                bool const take = name == "backing.open" && argument.is_object() && argument.contains("take");
                reply(take ? self.takeAsBacking(argument) : self.track->handle(name, argument));
                return true;
            },
            Role::passesOn);
        t.bind("app.setMenu", [](AppParts& self, std::string_view, json const& argument, Reply& reply) {
            if (self.options.menu == nullptr) return false;
            reply(self.setMenu(argument));
            return true;
        });
        return t;
    }();
    return table;
}

// False has two causes, a name that is not in the table and a handler that declined, and the
// caller can treat both alike because neither has used the reply.
bool AppParts::handle(std::string_view name, json const& argument, Reply& reply) {
    Handler const* handler = requestTable().find(name);
    return handler != nullptr && (*handler)(*this, name, argument, reply);
}

json AppParts::takeAsBacking(json const& argument) {
    // A const json does not add a missing key on lookup, so the argument must already hold "take";
    // the handler for the backing requests tests that before it calls.
    json const& id = argument["take"];
    // An id that is not a string is looked up as an empty one, since get_ref would throw on the
    // wrong type.
    std::optional<std::filesystem::path> const file =
        takes->audioOf(id.is_string() ? id.get_ref<std::string const&>() : std::string());
    if (!file) return failure("no such take");
    return track->handle("backing.open", {{"file", file->string()}});
}

json AppParts::setMenu(json const& argument) {
    // The whole argument is parsed before the menu is touched, so a faulty one leaves the menu in
    // place as it was. The table's handler has already made sure that `options.menu` is not null.
    MenusOrError read = parseMenus(argument);
    if (auto const* error = std::get_if<std::string>(&read)) return failure(*error);
    options.menu->set(std::get<std::vector<Menu>>(read));
    return answer(json::object());
}

// Works in two stages: the CSV text is made at once, then the dialog opens and its completion
// writes the file. The reply is taken by value because it must outlive this call.
void AppParts::exportPractice(json const& argument, Reply reply) {
    if (saveDialogOpen) {
        reply(failure("a save dialog is already open"));
        return;
    }
    // Made before the dialog opens, so the user is not asked for a place to save a log that cannot
    // be made. A result whose "ok" is missing or not true is passed on whole as the answer.
    json made = practice->handle("practice.csv", argument);
    if (auto const ok = made.find("ok"); ok == made.end() || *ok != true) {
        reply(std::move(made));
        return;
    }
    std::string fileName;
    std::string csv;
    // `made` is not const, so a missing "value" is added as null here; it then fails the object
    // test and both strings stay empty.
    if (json const& value = made["value"]; value.is_object()) {
        fileName = value.value("name", std::string());
        csv = value.value("csv", std::string());
    }
    // Set only now, after the early returns, because nothing but the completion clears it again.
    saveDialogOpen = true;

    platform::FileDialog dialog;
    dialog.kind = platform::FileDialog::Kind::save;
    dialog.title = "Save the practice log as CSV";
    dialog.folder = platform::userDocuments();
    dialog.fileName = fileName;
    dialog.extensions = {"csv"};
    // The dialog can outlast this object. The completion holds only a weak pointer to `alive`, and
    // once that has expired it must not touch `this`; it then returns without a reply.
    std::weak_ptr<bool> living = alive;
    auto completion = [this, living, csv = std::move(csv),
                       reply = std::move(reply)](std::optional<std::filesystem::path> chosen) {
        if (living.expired()) return;
        // Cleared ahead of the three outcomes, so that a cancelled dialog or a failed write does
        // not block the next export.
        saveDialogOpen = false;
        // Cancelling is a success with a null path, which lets the page tell it from a write that
        // failed.
        if (!chosen) {
            reply(answer({{"path", nullptr}}));
            return;
        }
        std::string error;
        bool const written = options.seams.writeFile ? options.seams.writeFile(*chosen, csv, error)
                                                     : platform::writeAtomically(*chosen, csv, error);
        if (written)
            reply(answer({{"path", chosen->string()}}));
        else
            reply(failure("the practice log could not be written to " + chosen->string()));
    };
    if (options.seams.showDialog)
        options.seams.showDialog(dialog, options.post, std::move(completion));
    else
        platform::showFileDialog(dialog, options.post, std::move(completion));
}

}  // namespace kv::app
