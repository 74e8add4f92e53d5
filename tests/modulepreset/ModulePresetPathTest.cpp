/*
 * Checks the text rules for module ids, preset paths and sub-folder names with tables of accepted
 * and refused strings. No files are involved: the functions get nothing but the string, and each
 * loop traces the one it is checking.
 */
#include <gtest/gtest.h>

#include <string>

#include "kv/modulepreset/ModulePresetPath.h"

namespace {

namespace modulepreset = kv::modulepreset;

// The accepted ids use lower-case letters, digits and inner dots, underscores or hyphens, and
// start and end with a letter or digit. Two dots in a row are refused, and the length runs from 1
// to 128 bytes.
TEST(ModulePresetPath, TellsModuleIds) {
    struct Case {
        std::string text;
        bool valid;
    } const cases[] = {
        {"core.amp.neural", true},
        {"my_pack.fx-1", true},
        {"a", true},
        {"9", true},
        {std::string(128, 'm'), true},
        {"Core.amp", false},
        {".amp", false},
        {"amp.", false},
        {"a..b", false},
        {"", false},
        {std::string(129, 'm'), false},
        {"-amp", false},
        {"amp_", false},
        {"core amp", false},
        {"core/amp", false},
        {"caf\xc3\xa9", false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(modulepreset::isModuleId(c.text), c.valid);
    }
}

// An empty folder has two meanings: the preset lies directly in its module's folder, or the path
// is not valid at all. folderOf alone can't tell these apart, so isModulePresetPath has to be
// asked as well.
TEST(ModulePresetPath, TellsPresetPathsAndTheirFolders) {
    struct Case {
        std::string path;
        bool valid;
        std::string folder;
    } const cases[] = {
        {"presets/modules/core.amp.neural/Edge.kvmodule", true, ""},
        {"presets/modules/core.amp.neural/Crunch/Edge.kvmodule", true, "Crunch"},
        {"presets/modules/m/E.kvmodule", true, ""},
        {"presets/modules/core.amp.neural/a/b/Edge.kvmodule", false, ""},
        {"presets/modules/core.amp.neural/.kvmodule", false, ""},
        {"presets/modules/core.amp.neural/.hidden.kvmodule", false, ""},
        {"presets/modules/core.amp.neural/.Crunch/Edge.kvmodule", false, ""},
        {"presets/modules/Core/Edge.kvmodule", false, ""},
        {"presets/modules/Edge.kvmodule", false, ""},
        {"presets/modules/core.amp.neural/Edge.kvpreset", false, ""},
        {"presets/modules/core.amp.neural//Edge.kvmodule", false, ""},
        {"presets/modules/core.amp.neural/../Edge.kvmodule", false, ""},
        {"presets/modules/core.amp.neural/C:rash/Edge.kvmodule", false, ""},
        {"presets/Blues/core.amp.neural/Edge.kvmodule", false, ""},
        {"/presets/modules/core.amp.neural/Edge.kvmodule", false, ""},
        {"presets/modules/", false, ""},
        {"", false, ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(modulepreset::isModulePresetPath(c.path), c.valid);
        EXPECT_EQ(modulepreset::folderOf(c.path), c.folder);
    }
}

// An empty result means the name is fine. The limit lies between 80 and 81 bytes, and a leading
// space is refused here, not trimmed.
TEST(ModulePresetPath, AcceptsOneFolderNameAsThePresetLibraryWould) {
    struct Case {
        std::string folder;
        bool fine;
    } const cases[] = {
        {"", true},
        {"Crunch", true},
        {"Lead sounds", true},
        {std::string(80, 'f'), true},
        {"a/b", false},
        {std::string(81, 'f'), false},
        {".hidden", false},
        {"/Crunch", false},
        {"Crunch/", false},
        {"Cr:unch", false},
        {" Crunch", false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.folder);
        EXPECT_EQ(modulepreset::folderProblem(c.folder),
                  c.fine ? "" : "'" + c.folder + "' can't be a folder for module presets");
    }
}

}  // namespace
