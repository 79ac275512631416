// A temp home folder for one test: HOME and the XDG folders point into it, a layer of the Cloud
// Files layer keeps its registry there, and the shipped icons are small files of its own.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "cloud_filter/icons.hpp"
#include "platform/cloudfiles/layer.hpp"

namespace quilta::cloud_filter::testing {

namespace fs = std::filesystem;

// Sets an environment variable for the scope (unset with none) and restores it after.
class EnvVar {
public:
    // The old value is copied into a string before the change, because setenv and unsetenv may
    // invalidate the pointer that getenv returned.
    EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    ~EnvVar() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }
    // A copy would restore the variable a second time, perhaps after someone else had set it.
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

private:
    // Only the pointer is kept, so the name must outlive the guard; a string literal does.
    const char* name_;
    // Empty optional means the variable was absent, which is restored by unsetting it and not by
    // setting an empty value.
    std::optional<std::string> old_;
};

// A file that cannot be opened reads as an empty string, so compare with non-empty content to
// notice a missing file.
inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stream is a temporary that closes at the end of the statement, so the content is out of its
// buffer on return.
inline void spill(const fs::path& p, std::string_view content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

// The events of a capture as (level, message, fields) records.
struct Event {
    std::string level, message;
    nlohmann::json fields;
};
inline std::vector<Event> events(const log::Capture& capture) {
    std::vector<Event> out;
    for (const auto& line : capture.lines()) {
        auto j = nlohmann::json::parse(line);
        auto fields = j.value("fields", nlohmann::json::object());
        // The message sits among the fields in the log line. It is taken out so that tests can
        // compare the remaining fields as a whole.
        std::string message = fields.value("message", "");
        fields.erase("message");
        out.push_back(Event{j.value("level", ""), std::move(message), std::move(fields)});
    }
    return out;
}
inline std::vector<std::string> messages_at(const log::Capture& capture, std::string_view level) {
    std::vector<std::string> out;
    for (auto& e : events(capture))
        if (e.level == level) out.push_back(e.message);
    return out;
}

// The constructor makes the folders and sets HOME, and SetUp installs the layer and writes the
// icons. A derived SetUp must call this one before it uses `layer` or the shipped icons.
class HomeTest : public ::testing::Test {
protected:
    HomeTest() {
        // mkdtemp writes the final name over the X characters, so it needs a string it may change.
        std::string tmpl = (fs::temp_directory_path() / "quilta-mount-XXXXXX").string();
        tmp = ::mkdtemp(tmpl.data());
        home = tmp / "home";
        fs::create_directories(home);
        ::setenv("HOME", home.c_str(), 1);
    }
    ~HomeTest() override {
        // The layer keeps its registry under `tmp`, so it is uninstalled before the folder is
        // removed. The error_code overload keeps a failed removal from throwing out of the
        // destructor.
        cf::Layer::install(nullptr);
        std::error_code ec;
        fs::remove_all(tmp, ec);
    }
    void SetUp() override {
        cf::LayerConfig config;
        config.registry_dir = tmp / "layer" / "registry";
        config.backing_parent = tmp / "layer" / "backing";
        config.ticket_timeout = std::chrono::milliseconds(0);
        layer = std::make_shared<cf::Layer>(config);
        cf::Layer::install(layer);
        // Each icon's content names it, as in "icon:share", so a copy under the wrong name would
        // show.
        for (auto base : kIconBaseNames) spill(shipped_icons() / icon_file_name(base), "icon:" + std::string(base));
    }

    fs::path root() const { return home / "Quilta"; }
    fs::path app_data() const { return home / ".config" / "com.quilta.desk"; }
    fs::path staged(std::string_view base) const { return app_data() / "icons" / icon_file_name(base); }
    fs::path marker(std::string_view name) const { return app_data() / user_id / name; }
    fs::path shipped_icons() const { return tmp / "resources" / "icons" / "folders"; }
    IconLocations icons() const { return {tmp / "resources", tmp / "bin" / "quilta"}; }

    fs::path tmp, home;
    // These guards save and unset the variables before the constructor body sets HOME to the temp
    // folder. They are destroyed after the destructor body, which puts the caller's values back
    // last.
    EnvVar home_env{"HOME", std::nullopt}, config_env{"XDG_CONFIG_HOME", std::nullopt},
        data_env{"XDG_DATA_HOME", std::nullopt}, system_root_env{"SystemRoot", std::nullopt};
    std::shared_ptr<cf::Layer> layer;
    std::string user_id = "user-1";
    std::string email = "ada@example.test";
    log::Capture capture{log::Level::Debug};
};

}  // namespace quilta::cloud_filter::testing
