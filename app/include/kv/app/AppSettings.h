#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kv::app {

/// The app's store of named text values, as its parts see it. Main thread.
class SettingsStore {
public:
    virtual ~SettingsStore() = default;
    /// The value, or the empty text when the name is absent.
    virtual std::string get(std::string const& key) const = 0;
    virtual void set(std::string const& key, std::string const& value) = 0;
    /// Writes the values when any changed; false when that write failed.
    virtual bool save() = 0;
};

/// The settings file, Korvel.settings: an XML list of name and value pairs, read once
/// when made, answered from memory, and written whole and atomically on save when
/// something changed. A missing, unreadable or foreign file gives no values (and is
/// replaced by the next save). Main thread.
class AppSettings : public SettingsStore {
public:
    using Entries = std::map<std::string, std::string>;

    explicit AppSettings(std::filesystem::path file);

    /// Korvel.settings in the user's configuration folder.
    static std::filesystem::path defaultFile();
    /// The values of a settings file's text; none when it is not one.
    static std::optional<Entries> read(std::string_view text);
    /// The whole file text: header, one VALUE line per entry in name order, closing tag.
    static std::string write(Entries const& entries);

    std::string get(std::string const& key) const override;
    /// An absent key is added even when set to the empty text, but only a changed value
    /// makes the next save write.
    void set(std::string const& key, std::string const& value) override;
    /// True when the file holds the values (written now, or nothing changed). A failed
    /// write is logged as a warning and the values stay unsaved, so the next save tries
    /// again.
    bool save() override;

private:
    std::filesystem::path file;
    Entries entries;
    bool dirty = false;
};

}  // namespace kv::app
