/*
 * Answers the two asset requests: one lists files of the given kinds, the other takes in a file
 * sent as base64 text. Both check the shape of their params first and answer with a failure text
 * on a bad one. An import checks kind and name before it decodes the data, hands the bytes to
 * kv::importAsset, and refreshes the preset library when a preset came in.
 */
#include <cmath>
#include <string>
#include <vector>

#include "Arguments.h"
#include "kv/assets/AssetImport.h"
#include "kv/base/Base64.h"
#include "kv/base/Decimals.h"
#include "kv/protocol/BridgeEndpoint.h"

namespace kv {

using protocol::answer;
using protocol::failure;

json BridgeEndpoint::listAssets(json const& params) {
    if (!params.is_object()) return failure("'assets.list' needs a list of 'kinds'");
    auto const kinds = params.find("kinds");
    if (kinds == params.end() || !kinds->is_array()) return failure("'assets.list' needs a list of 'kinds'");
    std::vector<std::string> ids;
    for (json const& kind : *kinds) {
        if (!kind.is_string()) return failure("each kind is a string");
        ids.push_back(kind.get<std::string>());
    }
    json files = json::array();
    for (AssetFile const& file : engine.assets().list(ids)) {
        json entry = json::object();
        entry["path"] = file.path;
        entry["kind"] = file.kind;
        entry["source"] = file.source;
        if (file.summary) {
            entry["note"] = file.summary->text;
            // A negative cost leaves out "load", while "note" is still sent.
            if (file.summary->cost >= 0.0) entry["load"] = roundTo(file.summary->cost, 0.001);
        }
        files.push_back(std::move(entry));
    }
    return answer(json::object({{"files", std::move(files)}}));
}

json BridgeEndpoint::importAsset(json const& params) {
    // Gives a pointer into params, so the data text is not copied; null stands for a missing
    // member, one of another type, or params that are no object.
    auto text = [&](char const* key) -> json const* {
        if (!params.is_object()) return nullptr;
        auto const found = params.find(key);
        return found != params.end() && found->is_string() ? &*found : nullptr;
    };
    json const* kind = text("kind");
    json const* name = text("name");
    json const* data = text("data");
    if (kind == nullptr || name == nullptr || data == nullptr)
        return failure("'assets.import' needs 'kind', 'name' and 'data'");
    std::string const& kindId = kind->get_ref<std::string const&>();
    std::string const& fileName = name->get_ref<std::string const&>();
    if (std::string problem = importProblem(kindId, fileName); !problem.empty())
        return failure(std::move(problem));
    std::optional<std::vector<std::byte>> const bytes = decodeBase64(data->get_ref<std::string const&>());
    if (!bytes) return failure("'data' is not base64");
    AssetLocations const locations = engine.assets().locations();
    // The qualifier is needed: inside this class a plain importAsset names the member function,
    // which hides the free one.
    Imported result = kv::importAsset(locations.userLibrary, kindId, fileName, *bytes);
    if (!result.error.empty()) return failure(std::move(result.error));
    // Uses the same locations the file was just imported with.
    if (kindId == "preset") engine.presets().refresh(locations);
    json notes = json::array();
    for (std::string& note : result.notes) notes.push_back(std::move(note));
    return answer(
        json::object({{"path", std::move(result.path)}, {"kind", kindId}, {"notes", std::move(notes)}}));
}

}  // namespace kv
