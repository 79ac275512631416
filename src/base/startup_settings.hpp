// The values start-up may take from outside the build, all read by one rule: the environment
// first (tests, a test service), then "settings.json", but only for a setting that is no trust
// anchor (the window's page writes that file), then the value the program was built with. A value
// that cannot be used is logged with the reason (a secret's value never) and the next source is
// taken. One line at start says what is in force and where each value came from.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quilta::base {

// How a value appears in the log.
enum class Shown { Clear, Url, Secret };  // Url: without a user name and password

struct StartupSettingSpec {
    std::string_view name;          // the name in the log and in the result
    std::string_view env_var;       // empty: no override from the environment
    std::string_view settings_key;  // empty: never from settings.json
    std::string built_in;
    // Why a text cannot be used, or none; unset: every text can.
    std::function<std::optional<std::string>(std::string_view)> problem;
    Shown shown = Shown::Clear;
};

inline constexpr std::string_view kBuiltInSource = "build";

struct StartupSetting {
    std::string value;
    std::string source;  // the variable's name, "settings.json {key}", or "build"
};

using StartupSettings = std::map<std::string, StartupSetting, std::less<>>;

// Reads every spec in order and logs the result once ("Start-up settings").
StartupSettings read_startup_settings(std::span<const StartupSettingSpec> specs);

// The value in force for `name`, or `fallback` when no spec of that name was read.
std::string startup_value(const StartupSettings& settings, std::string_view name, std::string_view fallback = {});

}  // namespace quilta::base
