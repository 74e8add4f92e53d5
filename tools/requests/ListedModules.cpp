// Writes the page's module of the built-in module types the engine lists for the user
// (their manifests as "modules.list" answers them), so that the page's fake engine offers
// real modules and only those. Usage: kv_listed_modules <file.ts>

#include <fstream>
#include <iostream>

#include "kv/base/Json.h"
#include "kv/registry/ModuleRegistry.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: kv_listed_modules <file.ts>\n";
        return 2;
    }
    kv::json listed = kv::json::array();
    for (kv::json const& manifest : kv::ModuleRegistry::withBuiltIns().manifests())
        if (manifest.value("listed", false)) listed.push_back(manifest);
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    // One JSON text parsed at load: the type checker then reads one line, not every
    // manifest as an object literal.
    out << "// Made by the build (tools/requests) from the engine's built-in modules: do not edit.\n\n"
        << "import type { ModuleManifest } from '../protocol.ts';\n\n"
        << "/** The manifest of every built-in module the engine lists, in its order. */\n"
        << "export const listedModules: ModuleManifest[] = JSON.parse(" << kv::json(listed.dump()).dump() << ");\n";
    out.close();
    if (!out) {
        std::cerr << "kv_listed_modules: could not write " << argv[1] << "\n";
        return 1;
    }
    return 0;
}
