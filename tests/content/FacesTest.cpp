// Every built-in module type and every gear voice of the lineup finds its face in the
// factory content, and each face is one the page can draw: a kind of gear it knows,
// colours it can paint, a panel it can fetch, and rows and labels that name the module's
// own visible controls. Face files nobody names are strays.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "kv/assets/AssetLocations.h"
#include "kv/base/Json.h"
#include "kv/module/Manifest.h"
#include "kv/module/Voice.h"
#include "kv/registry/ModuleRegistry.h"

namespace {

namespace fs = std::filesystem;

/// The content folder as the build lays it out beside the program.
fs::path const contentFolder = KV_CONTENT_DIR;
/// The page fetches every face of a rig on load: faces stay small.
constexpr std::uintmax_t largestFace = 1024;
// In bytes, like the limit above, and inclusive: a panel of exactly 2048 bytes passes.
constexpr std::uintmax_t largestPanel = 2048;

// A file that cannot be opened gives an empty string and no error. The face check relies on this:
// empty text is neither a JSON object nor an SVG, so a missing file becomes a fault.
std::string textOf(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

/// The face path of every built-in type and every voice of the lineup, with the module id.
std::map<std::string, std::string> facesByType() {
    std::map<std::string, std::string> faces;
    kv::ModuleRegistry const registry = kv::ModuleRegistry::withBuiltIns();
    for (kv::ModuleFactory const& factory : registry.factories())
        if (factory.info.id.starts_with("core.")) faces[std::string(factory.info.id)] = std::string(factory.info.face);
    // The voices come second, so an id that both sources hold ends up once, with the voice's face.
    for (kv::Voice const& voice : kv::detail::builtInVoices())
        faces[std::string(voice.info.id)] = std::string(voice.info.face);
    return faces;
}

/// The ids of a module type's controls that the page shows (its visible parameters).
std::set<std::string> visibleParams(std::string const& id) {
    // An id the registry does not know gives an empty set, and then any row or label in its face
    // counts as a fault.
    kv::ModuleRegistry const registry = kv::ModuleRegistry::withBuiltIns();
    kv::ModuleFactory const* factory = registry.find(id);
    if (factory == nullptr) return {};
    kv::json const manifest = kv::manifestOf(*factory->create());
    std::set<std::string> ids;
    // A parameter without a "hidden" flag counts as visible.
    for (kv::json const& param : manifest.at("params"))
        if (!param.at("flags").value("hidden", false)) ids.insert(param.at("id").get<std::string>());
    return ids;
}

/// What the page would refuse in a face (it then draws the plain card): empty when none.
std::vector<std::string> faultsOf(fs::path const& file, std::set<std::string> const& params) {
    // Faults are gathered rather than stopping at the first, so one run shows all that is wrong
    // with a face. Only a file that is no JSON object ends the check early, since nothing else can
    // be looked up in it.
    std::vector<std::string> faults;
    // The last argument turns exceptions off: broken JSON gives a discarded value, which is not an
    // object.
    kv::json const face = kv::json::parse(textOf(file), nullptr, false);
    if (!face.is_object()) return {"not a JSON object"};
    static std::set<std::string> const known = {"style", "subtitle", "lettering", "colours", "panel", "rows", "labels"};
    static std::set<std::string> const styles = {"pedal", "head", "combo", "cab", "rack"};
    static std::set<std::string> const letterings = {"script", "bold", "plain"};
    static std::set<std::string> const colourNames = {"body", "panel", "ink", "accent", "grille", "knob"};
    // Three or six hex digits after the sign. The whole text must match, so "#fff" and "#123456"
    // pass while "#12345" and "red" do not.
    static std::regex const hex("#([0-9a-fA-F]{3}|[0-9a-fA-F]{6})");
    // The length is counted in bytes, so a letter outside ASCII takes more than one of the 40.
    auto const shortText = [](kv::json const& value) {
        return value.is_string() && !value.get<std::string>().empty() && value.get<std::string>().size() <= 40;
    };
    for (auto const& [key, value] : face.items())
        if (known.count(key) == 0) faults.push_back("unknown key " + key);
    // The order of the tests matters: the value is read as a string only once it is known to be
    // one. A missing, mistyped or unknown style makes one fault.
    if (!face.contains("style") || !face["style"].is_string() || styles.count(face["style"].get<std::string>()) == 0)
        faults.push_back("no style the page draws");
    if (face.contains("subtitle") && !shortText(face["subtitle"])) faults.push_back("subtitle");
    if (face.contains("lettering") &&
        (!face["lettering"].is_string() || letterings.count(face["lettering"].get<std::string>()) == 0))
        faults.push_back("lettering");
    // The object itself is required, but it may be empty, and no single colour has to be there.
    if (!face.contains("colours") || !face["colours"].is_object()) {
        faults.push_back("no colours");
    } else {
        // One entry makes at most one fault, even when both its name and its value are wrong.
        for (auto const& [name, value] : face["colours"].items())
            if (colourNames.count(name) == 0 || !value.is_string() || !std::regex_match(value.get<std::string>(), hex))
                faults.push_back("colour " + name);
    }
    if (face.contains("panel")) {
        // A panel that is not a string becomes an empty name, which the test of its segments then
        // refuses.
        std::string const name = face["panel"].is_string() ? face["panel"].get<std::string>() : "";
        fs::path const panel = file.parent_path() / name;
        std::string const svg = textOf(panel);
        // The page takes only plain segments below the face's own folder.
        fs::path const relative(name);
        // Segments are compared whole: "x/../y.svg" is refused, while "a..b.svg" is a plain name.
        bool const below = !name.empty() && relative.is_relative() &&
                           std::none_of(relative.begin(), relative.end(), [](fs::path const& s) { return s == ".." || s == "."; });
        // The size is asked last because file_size throws for a file that does not exist. However
        // many of these conditions fail, the panel makes one fault.
        if (!below || panel.extension() != ".svg" || !fs::is_regular_file(panel) ||
            !svg.starts_with("<svg") || svg.find("<script") != std::string::npos ||
            fs::file_size(panel) > largestPanel)
            faults.push_back("panel " + panel.string());
    }
    auto const named = [&](std::string const& id, std::string const& where) {
        if (params.count(id) == 0) faults.push_back(where + " names '" + id + "', not a visible control");
    };
    if (face.contains("rows")) {
        // Shared by all rows, so an id is also caught when it comes back in a different row.
        std::set<std::string> seen;
        for (kv::json const& row : face["rows"])
            for (kv::json const& id : row) {
                if (!id.is_string()) {
                    faults.push_back("rows hold a value that is not an id");
                    continue;
                }
                named(id.get<std::string>(), "rows");
                if (!seen.insert(id.get<std::string>()).second) faults.push_back("rows name '" + id.get<std::string>() + "' twice");
            }
    }
    if (face.contains("labels"))
        for (auto const& [id, label] : face["labels"].items()) {
            named(id, "labels");
            if (!shortText(label)) faults.push_back("label of " + id);
        }
    return faults;
}

TEST(Faces, EveryBuiltInTypeAndVoiceFindsAFaceThePageDraws) {
    kv::AssetLocations locations;
    locations.factoryFolder = contentFolder;
    auto const faces = facesByType();
    // The sum is 80 distinct ids. A new built-in type or voice has to be counted here.
    ASSERT_EQ(faces.size(), 39u + 41u);
    for (auto const& [id, face] : faces) {
        SCOPED_TRACE(id);
        // The part after the last dot, so "core.gear.example" must have the face
        // "faces/gear/example.piece.json".
        std::string const name = id.substr(id.rfind('.') + 1);
        if (id.starts_with("core.gear.")) EXPECT_EQ(face, "faces/gear/" + name + ".piece.json");
        else EXPECT_TRUE(face.starts_with("faces/") && face.ends_with(".gear.json")) << face;
        auto const candidates = locations.candidates(face);
        // Takes the first candidate that exists; only the factory folder is set above.
        auto const found = std::find_if(candidates.begin(), candidates.end(),
                                        [](fs::path const& p) { return fs::is_regular_file(p); });
        // Must stop the test, since the lines below dereference the iterator.
        ASSERT_NE(found, candidates.end()) << face << " is not in the factory content";
        EXPECT_LE(fs::file_size(*found), largestFace) << face;
        std::vector<std::string> const faults = faultsOf(*found, visibleParams(id));
        EXPECT_TRUE(faults.empty()) << face << ": " << ::testing::PrintToString(faults);
    }
}

// The check itself catches what a careless face would carry.
TEST(Faces, AFaceWithFaultsIsCaught) {
    // The process id keeps test processes that run at the same time out of each other's folder.
    fs::path const folder = fs::temp_directory_path() / ("kv-faces-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    // The counts are exact and assume the visible controls "drive" and "tone". In the fifth case
    // "level" is no control, "drive" comes twice and the label "voice" is no control, which makes
    // 3. In the last, the key "logo" is unknown and the panel leaves the folder, which makes 2.
    struct Case {
        char const* text;
        std::size_t faults;
    } const cases[] = {
        {R"({"style":"pedal","colours":{"body":"#123456"},"rows":[["drive"]],"labels":{"tone":"Tone"}})", 0},
        {R"([1, 2])", 1},
        {R"({"style":"lamp","colours":{}})", 1},
        {R"({"style":"pedal","colours":{"body":"red","glow":"#fff"}})", 2},
        {R"({"style":"rack","colours":{},"rows":[["drive","level","drive"]],"labels":{"voice":"V"}})", 3},
        {R"({"style":"cab","colours":{},"panel":"../x.svg","logo":"x"})", 2},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text);
        // The temporary stream closes at the end of the statement, so the text is on file before
        // the check reads it, and each case replaces the one before.
        std::ofstream(folder / "face.json") << c.text;
        EXPECT_EQ(faultsOf(folder / "face.json", {"drive", "tone"}).size(), c.faults)
            << ::testing::PrintToString(faultsOf(folder / "face.json", {"drive", "tone"}));
    }
    fs::remove_all(folder);
}

TEST(Faces, EveryFaceFileAndPanelIsNamedBySomeType) {
    std::set<std::string> named;
    for (auto const& [id, face] : facesByType()) named.insert(face);
    std::set<std::string> panels;
    // Panels need two walks: the order of a directory walk is unspecified, so a panel can turn up
    // before the face that uses it.
    for (fs::directory_entry const& entry : fs::recursive_directory_iterator(contentFolder / "faces")) {
        if (!entry.is_regular_file()) continue;
        std::string const path = fs::relative(entry.path(), contentFolder).generic_string();
        if (entry.path().extension() == ".json") {
            EXPECT_EQ(named.count(path), 1u) << path << " is a face no module names";
            kv::json const face = kv::json::parse(textOf(entry.path()), nullptr, false);
            // A malformed face is passed over here, as the test of each type's face reports it.
            // The panel's name is resolved against the face's folder, so "a.svg" named in
            // faces/gear is kept as "faces/gear/a.svg", the form the second walk looks up.
            if (face.is_object() && face.contains("panel") && face["panel"].is_string())
                panels.insert(fs::relative(entry.path().parent_path() / face["panel"].get<std::string>(), contentFolder)
                                  .lexically_normal()
                                  .generic_string());
        }
    }
    for (fs::directory_entry const& entry : fs::recursive_directory_iterator(contentFolder / "faces")) {
        if (entry.path().extension() != ".svg") continue;
        EXPECT_EQ(panels.count(fs::relative(entry.path(), contentFolder).generic_string()), 1u)
            << entry.path() << " is a panel no face uses";
    }
}

}  // namespace
