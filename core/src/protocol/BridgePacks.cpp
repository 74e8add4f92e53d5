/*
 * Lists the loaded packs with their modules and problems, and installs a pack sent as base64. An
 * install has three steps: readPackInstall checks the request and decodes the archive, the engine
 * installs it, and packInstallReply shapes the answer. The first and the last are const, so the
 * change to the engine is confined to the middle step. The module ids in the replies are read from
 * the engine's factories, not from the pack's own description.
 */
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Arguments.h"
#include "kv/base/Base64.h"
#include "kv/pack/Install.h"
#include "kv/pack/Pack.h"
#include "kv/protocol/BridgeEndpoint.h"
#include "kv/protocol/Requests.h"

namespace kv {

using protocol::answer;
using protocol::failure;
using protocol::detail::textOf;

namespace {

// An id without an entry gives an empty array, so the member is a list for every pack. The id ""
// picks the texts filed under the empty key.
json problemList(std::map<std::string, std::vector<std::string>> const& problems, std::string const& packId) {
    json list = json::array();
    auto const found = problems.find(packId);
    if (found != problems.end())
        for (std::string const& text : found->second) list.push_back(text);
    return list;
}

/// The extension of a file name in lower case: "" for none (".kvpack" alone has none).
std::string lowerExtension(std::string const& name) {
    std::string extension = std::filesystem::path(name).extension().string();
    for (char& c : extension)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return extension;
}

bool onlyTrue(json const& params, char const* key) {
    auto const member = params.find(key);
    // The type is tested before the value is read, since get<bool> throws on a text or a number.
    return member != params.end() && member->is_boolean() && member->get<bool>();
}

}  // namespace

// An id that no factory names gives an empty array rather than an error.
json BridgeEndpoint::packModules(std::string_view packId) const {
    json modules = json::array();
    for (ModuleFactory const& factory : engine.modules().factories())
        if (factory.info.pack == packId) modules.push_back(std::string(factory.info.id));
    return modules;
}

json BridgeEndpoint::listPacks() {
    auto const& problems = engine.packProblemTexts();
    json packs = json::array();
    for (pack::Pack const& loaded : engine.loadedPacks()) {
        pack::Info const& info = loaded.info;
        json entry = json::object();
        entry["id"] = info.id;
        entry["name"] = info.name;
        entry["version"] = info.version;
        entry["author"] = info.author;
        entry["license"] = info.license;
        entry["description"] = info.description;
        entry["native"] = !info.native.empty();
        entry["modules"] = packModules(info.id);
        entry["problems"] = problemList(problems, info.id);
        packs.push_back(std::move(entry));
    }
    // Texts under the empty id have no entry in the list to go to, so they are answered beside it.
    return answer(json::object({{"packs", std::move(packs)}, {"problems", problemList(problems, "")}}));
}

std::variant<BridgeEndpoint::PackInstallAsked, json> BridgeEndpoint::readPackInstall(json const& params) const {
    std::optional<std::string> const name = textOf(params, "name");
    std::optional<std::string> const data = textOf(params, "data");
    if (!name || !data) return failure("'pack.install' needs 'name' and 'data'");
    std::string const extension = lowerExtension(*name);
    if (extension != ".kvpack" && extension != ".zip")
        return failure("'" + *name + "' is not a pack file (.kvpack or .zip)");
    // Decoding waits until the name has passed, so a file of the wrong type costs no decoding.
    std::optional<std::vector<std::byte>> bytes = decodeBase64(*data);
    if (!bytes) return failure("'data' is not base64");
    PackInstallAsked asked{std::move(*bytes), {}};
    // Consent to native code is the JSON true alone: "true" or 1 is no answer of the user's.
    asked.options.allowNative = onlyTrue(params, "allowNative");
    return asked;
}

json BridgeEndpoint::packInstallReply(pack::Installed installed) const {
    // This must be tested before the general error, because a refusal carries its text in the same
    // member. Only this branch adds the code by which a client can tell a refusal of native code
    // from other failures.
    if (installed.nativeRefused) {
        json reply = failure(std::move(installed.error));
        reply["code"] = std::string(protocol::errors::nativeCode);
        return reply;
    }
    if (!installed.error.empty()) return failure(std::move(installed.error));
    json value = json::object();
    value["id"] = installed.info.id;
    value["name"] = installed.info.name;
    value["version"] = installed.info.version;
    value["native"] = !installed.info.native.empty();
    // This reads the factories as they are now, so the reply has to be built after the install.
    value["modules"] = packModules(installed.info.id);
    return answer(std::move(value));
}

json BridgeEndpoint::installPack(json const& params) {
    std::variant<PackInstallAsked, json> asked = readPackInstall(params);
    // The json alternative is always a refusal here, unlike that of feedInstallAsked, which may be
    // a saved preset's answer.
    if (json* refused = std::get_if<json>(&asked)) return std::move(*refused);
    PackInstallAsked const& install = std::get<PackInstallAsked>(asked);
    return packInstallReply(engine.installPack(install.archive, install.options));
}

}  // namespace kv
