/*
 * Hands URIs and file paths to the desktop through GLib and turns failures into messages naming
 * the input. Calls to the session bus are synchronous, so the caller waits for them.
 */
#include "platform/shell/opener.hpp"

#include <filesystem>

#include <fmt/format.h>
#include <gio/gio.h>

namespace quilta::shell {

VoidResult open_uri(std::string_view uri) {
    GError* error = nullptr;
    std::string text(uri);
    if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) {
        std::string message = error ? error->message : "unknown error";
        if (error) g_error_free(error);
        return fail(fmt::format("Failed to open {}: {}", text, message));
    }
    return {};
}

VoidResult reveal_in_file_manager(const std::string& path) {
    GError* error = nullptr;
    // GLib converts absolute paths only, so a relative or empty path ends here with an error.
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
    if (!uri) {
        std::string message = error ? error->message : "invalid path";
        if (error) g_error_free(error);
        return fail(fmt::format("Failed to reveal {}: {}", path, message));
    }
    // No error is collected from the bus: a missing bus or a failed call leaves `shown` false and
    // leads to the fallback.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    bool shown = false;
    if (bus) {
        const gchar* uris[] = {uri, nullptr};
        // Waits at most 5000 ms for the reply. The call takes over the floating argument variant,
        // so only the result needs an unref.
        GVariant* result = g_dbus_connection_call_sync(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowItems",
            g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (result) {
            shown = true;
            g_variant_unref(result);
        }
        g_object_unref(bus);
    }
    g_free(uri);
    if (shown) return {};
    // No file manager service: open the containing folder instead.
    auto folder = std::filesystem::path(path).parent_path().string();
    if (folder.empty()) folder = path;
    gchar* argv[] = {const_cast<gchar*>("xdg-open"), folder.data(), nullptr};
    // `error` is still null here, as GLib requires. Success means only that the process started.
    if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &error)) {
        std::string message = error ? error->message : "unknown error";
        if (error) g_error_free(error);
        return fail(fmt::format("Failed to reveal {}: {}", path, message));
    }
    return {};
}

}  // namespace quilta::shell
