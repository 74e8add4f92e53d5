// Writes the page's module of the protocol's fixed words: the version "engine.connect"
// carries and the names of the events the engine, the host's session and the app send.
// Usage: kv_protocol_words <file.ts>

#include <fstream>
#include <iostream>
#include <span>
#include <string_view>

#include "kv/protocol/Events.h"
#include "kv/protocol/Requests.h"

namespace {

void listEvents(std::ostream& out, std::span<std::string_view const> names) {
    for (std::string_view name : names) out << "  '" << name << "',\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: kv_protocol_words <file.ts>\n";
        return 2;
    }
    namespace events = kv::protocol::events;
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << "// Made by the build (tools/requests) from the engine's protocol words: do not edit.\n\n"
        << "/** The protocol version this page speaks; the engine refuses any other. */\n"
        << "export const protocolVersion = " << kv::protocol::version << ";\n\n"
        << "/** Every event the engine, the host's page session and the app send. */\n"
        << "export const emittedEvents = [\n";
    listEvents(out, events::engineEvents);
    listEvents(out, events::sessionEvents);
    listEvents(out, events::appEvents);
    out << "] as const;\n\nexport type EventName = (typeof emittedEvents)[number];\n";
    out.close();
    if (!out) {
        std::cerr << "kv_protocol_words: could not write " << argv[1] << "\n";
        return 1;
    }
    return 0;
}
