#include "base/startup_settings.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/settings.hpp"
#include "base/url_text.hpp"

namespace quilta::base {
namespace {

const log::Logger logger("quilta_desktop_lib::startup_settings");

std::string shown(const StartupSettingSpec& spec, std::string_view value) {
    switch (spec.shown) {
        case Shown::Secret: return value.empty() ? "(empty)" : "(set)";
        // A base URL may carry a user name and password.
        case Shown::Url: return url_without_credentials(value);
        case Shown::Clear: break;
    }
    return std::string(value);
}

struct Candidate {
    std::string source;
    std::optional<std::string> value;
    std::optional<std::string> problem;  // set when the source holds something that is not a text
};

std::optional<Candidate> from_environment(const StartupSettingSpec& spec) {
    if (spec.env_var.empty()) return std::nullopt;
    const char* v = std::getenv(std::string(spec.env_var).c_str());
    if (!v || !*v) return std::nullopt;  // an empty variable is no value at all
    return Candidate{std::string(spec.env_var), std::string(v), std::nullopt};
}

std::optional<Candidate> from_settings_file(const StartupSettingSpec& spec) {
    if (spec.settings_key.empty()) return std::nullopt;
    auto stored = read_setting(spec.settings_key);
    if (!stored) return std::nullopt;
    Candidate c{fmt::format("{} {}", kSettingsFileName, spec.settings_key), std::nullopt, std::nullopt};
    if (stored->is_string()) c.value = stored->get<std::string>();
    else c.problem = "it is not a text";
    return c;
}

StartupSetting resolve(const StartupSettingSpec& spec) {
    for (auto& candidate : {from_environment(spec), from_settings_file(spec)}) {
        if (!candidate) continue;
        auto problem = candidate->problem;
        if (!problem && spec.problem) problem = spec.problem(*candidate->value);
        if (!problem) return {*candidate->value, candidate->source};
        log::Fields fields{{"setting", spec.name}, {"source", candidate->source}, {"reason", *problem}};
        if (candidate->value && spec.shown != Shown::Secret) fields.emplace_back("value", shown(spec, *candidate->value));
        logger.warn("Ignoring unusable start-up setting", std::move(fields));
    }
    return {spec.built_in, std::string(kBuiltInSource)};
}

}  // namespace

StartupSettings read_startup_settings(std::span<const StartupSettingSpec> specs) {
    StartupSettings out;
    log::Fields fields;
    for (const auto& spec : specs) {
        auto setting = resolve(spec);
        fields.emplace_back(std::string(spec.name), fmt::format("{} ({})", shown(spec, setting.value), setting.source));
        out.insert_or_assign(std::string(spec.name), std::move(setting));
    }
    if (!specs.empty()) logger.info("Start-up settings", std::move(fields));
    return out;
}

std::string startup_value(const StartupSettings& settings, std::string_view name, std::string_view fallback) {
    auto it = settings.find(name);
    return it == settings.end() ? std::string(fallback) : it->second.value;
}

}  // namespace quilta::base
