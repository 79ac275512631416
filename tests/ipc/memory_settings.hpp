// An in-memory settings table standing in for the user's database, with a switch that makes
// writes fail the way a locked database does.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "commands/settings_table.hpp"

namespace quilta::commands::testing {

class MemoryTable : public SettingsTable {
public:
    Result<std::optional<std::string>> load(std::string_view key) override {
        auto it = rows.find(std::string(key));
        if (it == rows.end()) return std::optional<std::string>{};
        return std::optional<std::string>{it->second};
    }
    VoidResult store(std::string_view key, std::string_view value) override {
        if (fail_writes) return fail("database is locked");
        rows[std::string(key)] = std::string(value);
        return {};
    }
    std::map<std::string, std::string> rows;
    bool fail_writes = false;
};

}  // namespace quilta::commands::testing
