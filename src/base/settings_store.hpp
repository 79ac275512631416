// A JSON key/value store backed by one file, shared by everything in the process that opens the
// same file: the program's code and the front end's store commands see one object, so a value set
// by one side is visible to the other at once, before it is saved.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/error.hpp"

namespace quilta::base {

class SettingsStore {
public:
    const std::filesystem::path& path() const { return path_; }

    std::optional<nlohmann::json> get(std::string_view key) const;
    bool has(std::string_view key) const;
    void set(std::string key, nlohmann::json value);
    bool remove(std::string_view key);  // whether the key was there
    std::vector<std::string> keys() const;
    nlohmann::json entries() const;  // a copy of the whole object

    // Writes the whole store atomically (temporary file in the same folder, fsync, rename).
    // The error is the cause only; writers wrap it as "Failed to save store: {}".
    VoidResult save() const;

    // Built by `open_store`; public for make_shared.
    SettingsStore(std::filesystem::path path, nlohmann::json entries);

private:
    std::filesystem::path path_;
    mutable std::mutex mutex_;       // guards entries_; never held across a file-system call
    mutable std::mutex save_mutex_;  // keeps saves in order, so the newest snapshot lands last
    nlohmann::json entries_;
};

// The process's one store for `file`, read from disk on first open. A missing file opens empty; a
// file that is not a JSON object is copied to "<file>.bak" and the store starts empty (with a
// warning in the log). Fails when the file exists but cannot be read, or the copy cannot be made.
// The error is the cause only; callers wrap it as "Failed to open store: {}".
Result<std::shared_ptr<SettingsStore>> open_store(const std::filesystem::path& file);

// "settings.json" in the application data directory.
inline constexpr std::string_view kSettingsFileName = "settings.json";
Result<std::shared_ptr<SettingsStore>> open_settings_store();

}  // namespace quilta::base
