#include "kv/bundle/Write.h"

#include <optional>

#include "kv/base/Json.h"
#include "kv/bundle/ContentHash.h"
#include "kv/zip/WriteStored.h"

namespace kv::bundle {

namespace {

/// Pretty JSON, keys in byte order, UTF-8 as it is. A text that is not UTF-8 cannot
/// reach here from the engine, but is replaced rather than thrown on.
std::vector<std::byte> jsonMember(json const& value) {
    std::string const text = value.dump(2, ' ', false, json::error_handler_t::replace);
    auto const* first = reinterpret_cast<std::byte const*>(text.data());
    return {first, first + text.size()};
}

Written refusedWrite(std::string text) {
    return Written{{}, std::move(text)};
}

std::string tooMuch() {
    return "the preset's files come to more than " + std::to_string(maxBytes >> 20) + " MB, too much for one bundle";
}

}  // namespace

Written write(json const& preset, std::span<File const> files) {
    if (files.size() > maxFiles)
        return refusedWrite("a bundle holds at most " + std::to_string(maxFiles) + " files");
    std::vector<zip::StoredFile> members;
    members.reserve(files.size() + 2);
    members.resize(2);
    json assets = json::array();
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        File const& file = files[i];
        if (!canHold(file.kind))
            return refusedWrite("'" + file.path + "' is a kind of file a bundle can't hold");
        total += file.bytes.size();
        if (total > maxBytes) return refusedWrite(tooMuch());
        std::string member = "assets/" + std::to_string(i + 1) + "/" + std::string(fileNameOf(file.path));
        assets.push_back({{"path", file.path},
                          {"kind", file.kind},
                          {"file", member},
                          {"size", static_cast<std::uint64_t>(file.bytes.size())},
                          {"hash", toHex(fnv1a(file.bytes))}});
        members.push_back({std::move(member), file.bytes});
    }
    json const description{{"format", 1}, {"preset", "preset.kvpreset"}, {"assets", std::move(assets)}};
    members[0] = {"bundle.json", jsonMember(description)};
    members[1] = {"preset.kvpreset", jsonMember(preset)};
    std::optional<std::vector<std::byte>> archive = zip::writeStored(members);
    if (!archive) return refusedWrite("the bundle could not be made");
    // The reader's limit is on the whole file: files that fit alone but not with the
    // description, the preset and the archive's headers would make a bundle no one
    // could open.
    if (archive->size() > maxBytes) return refusedWrite(tooMuch());
    return Written{std::move(*archive), {}};
}

}  // namespace kv::bundle
