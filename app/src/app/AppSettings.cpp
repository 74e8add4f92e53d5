/*
 * Keeps the settings as named strings in memory and stores them in a small XML file. The
 * constructor reads the file once; after that `get` and `set` work on memory alone, and `save`
 * writes the whole file again if a value has changed. A file that cannot be read, or whose text
 * `read` refuses, leaves the entries empty.
 */
#include "kv/app/AppSettings.h"

#include <system_error>
#include <utility>

#include "kv/app/XmlAttributes.h"
#include "kv/base/ReadFile.h"
#include "kv/host/SharedLogger.h"
#include "kv/platform/Folders.h"
#include "kv/platform/WriteAtomically.h"

namespace kv::app {
namespace {

// Tabs and line breaks become numeric references because an XML reader turns raw ones in an
// attribute into spaces. Going character by character keeps an inserted ampersand from being
// escaped again: a&b gives a&amp;b.
void appendEscaped(std::string& text, std::string_view value) {
    for (char const c : value) {
        switch (c) {
            case '\t':
                text += "&#9;";
                break;
            case '\n':
                text += "&#10;";
                break;
            case '\r':
                text += "&#13;";
                break;
            case '"':
                text += "&quot;";
                break;
            case '&':
                text += "&amp;";
                break;
            case '\'':
                text += "&apos;";
                break;
            case '<':
                text += "&lt;";
                break;
            case '>':
                text += "&gt;";
                break;
            default:
                text += c;
        }
    }
}

}  // namespace

AppSettings::AppSettings(std::filesystem::path file) : file(std::move(file)) {
    // Needs `this->file`: the parameter of the same name has been moved from.
    std::optional<std::string> const text = kv::readFile(this->file, maxSettingsFileBytes);
    if (!text) return;
    if (std::optional<Entries> values = read(*text)) entries = std::move(*values);
}

std::filesystem::path AppSettings::defaultFile() {
    // Without a support folder the result stays empty; appending the name would give a path
    // relative to the working directory.
    std::filesystem::path const folder = platform::applicationSupport();
    return folder.empty() ? folder : folder / "Korvel.settings";
}

std::optional<AppSettings::Entries> AppSettings::read(std::string_view text) {
    if (!xmlAttributes(text, "PROPERTIES")) return std::nullopt;
    Entries values;
    constexpr std::string_view opening = "<VALUE";
    // A damaged or nameless VALUE is skipped and the rest are still read. A missing "val" reads as
    // an empty string, and of two entries with one name the later wins.
    for (std::size_t at = text.find(opening); at != std::string_view::npos; at = text.find(opening, at + 1)) {
        std::optional<Entries> const attributes = xmlAttributesAt(text, at + opening.size());
        if (!attributes) continue;
        auto const name = attributes->find("name");
        if (name == attributes->end()) continue;
        auto const value = attributes->find("val");
        values[name->second] = value == attributes->end() ? std::string() : value->second;
    }
    return values;
}

std::string AppSettings::write(Entries const& entries) {
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\n<PROPERTIES>\n";
    for (auto const& [name, value] : entries) {
        text += "  <VALUE name=\"";
        appendEscaped(text, name);
        text += "\" val=\"";
        appendEscaped(text, value);
        text += "\"/>\n";
    }
    text += "</PROPERTIES>\n";
    return text;
}

// An unknown key and a key stored as empty look the same to the caller.
std::string AppSettings::get(std::string const& key) const {
    auto const found = entries.find(key);
    return found == entries.end() ? std::string() : found->second;
}

void AppSettings::set(std::string const& key, std::string const& value) {
    std::string& entry = entries[key];
    if (entry == value) return;
    entry = value;
    dirty = true;
}

bool AppSettings::save() {
    if (!dirty) return true;
    // A folder that cannot be made is not reported here, as the write below then fails and logs
    // its own error.
    std::error_code ignored;
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ignored);
    std::string error;
    if (!platform::writeAtomically(file, write(entries), error)) {
        sharedLogger::get()->log(diag::Level::warning, "app", "the settings were not saved: " + error);
        return false;
    }
    // Reached only after a successful write, so a failed save stays dirty and the next call tries
    // again.
    dirty = false;
    return true;
}

}  // namespace kv::app
