// The per-user `settings` table as the commands see it: available only while a user database is
// open. The session area provides the real source (a pooled connection of the user's database);
// commands take it from the managed-state store.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/error.hpp"

namespace quilta::commands {

inline constexpr std::string_view kNoDatabaseConnection = "No database connection";

class SettingsTable {
public:
    virtual ~SettingsTable() = default;
    virtual Result<std::optional<std::string>> load(std::string_view key) = 0;
    virtual VoidResult store(std::string_view key, std::string_view value) = 0;
};

// Managed state: hands out the open user database's settings table, or null while logged out.
struct UserSettings {
    std::function<std::shared_ptr<SettingsTable>()> connect;
};

}  // namespace quilta::commands
