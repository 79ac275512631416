#include "platform/shell/tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <system_error>

#include <fmt/format.h>

#include "context/app_identity.hpp"

namespace quilta::shell {
namespace {

struct MenuTarget {
    std::string id;
    std::function<void(std::string_view)> on_menu;
};

// The first icon of GTK's default list, with a reference of its own; null when there is none.
GdkPixbuf* take_default_window_icon() {
    GList* icons = gtk_window_get_default_icon_list();
    if (!icons) return nullptr;
    auto* pixbuf = GDK_PIXBUF(g_object_ref(icons->data));
    g_list_free(icons);
    return pixbuf;
}

// Saves the icon under the user's icon theme (the hicolor folder of its size), where the
// StatusNotifier host and GTK's own fallback both look names up. Written beside, then renamed,
// so a host never reads half a file.
VoidResult install_theme_icon(GdkPixbuf* pixbuf, const std::string& icon_name) {
    const std::filesystem::path dir = std::filesystem::path(g_get_user_data_dir()) / "icons" / "hicolor" /
                                      fmt::format("{}x{}", gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf)) / "apps";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(fmt::format("Failed to write the tray icon: {}", ec.message()));
    const auto file = dir / (icon_name + ".png");
    const auto written = dir / (icon_name + ".png.new");
    GError* error = nullptr;
    if (!gdk_pixbuf_save(pixbuf, written.c_str(), "png", &error, nullptr)) {
        std::string text = error ? error->message : "unknown error";
        if (error) g_error_free(error);
        return fail(fmt::format("Failed to write the tray icon: {}", text));
    }
    std::filesystem::rename(written, file, ec);
    if (ec) return fail(fmt::format("Failed to write the tray icon: {}", ec.message()));
    gtk_icon_theme_rescan_if_needed(gtk_icon_theme_get_default());
    return {};
}

class StatusNotifierTray : public TrayPlatform {
public:
    std::optional<IconSize> default_window_icon() override {
        GdkPixbuf* pixbuf = take_default_window_icon();
        if (!pixbuf) return std::nullopt;
        IconSize size{gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf)};
        g_object_unref(pixbuf);
        return size;
    }

    VoidResult register_tray(const TraySpec& spec) override {
        GdkPixbuf* pixbuf = take_default_window_icon();
        if (!pixbuf) return fail("missing default window icon for tray");
        const std::string icon_name = fmt::format("{}-{}", context::kAppIdentifier, spec.id);
        auto installed = install_theme_icon(pixbuf, icon_name);
        g_object_unref(pixbuf);
        if (!installed) return installed;

        GtkWidget* menu = gtk_menu_new();
        if (!menu) return fail("Failed to create tray menu");
        for (const auto& entry : spec.menu) {
            GtkWidget* item = entry.separator() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(entry.label.c_str());
            if (!item) return fail(fmt::format("Failed to create tray menu item {}", entry.id));
            if (!entry.separator()) {
                auto* target = new MenuTarget{entry.id, spec.on_menu};  // lives as long as the item
                g_signal_connect_data(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                                          auto* t = static_cast<MenuTarget*>(data);
                                          if (t->on_menu) t->on_menu(t->id);
                                      }),
                                      target, +[](gpointer data, GClosure*) { delete static_cast<MenuTarget*>(data); },
                                      GConnectFlags(0));
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
            gtk_widget_show(item);
        }

        // By name from the user's theme, with no theme path of its own: the library's custom-path
        // lookup reads past the end of GTK's search-path array when no StatusNotifier host answers.
        indicator_ = app_indicator_new(spec.id.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        if (!indicator_) return fail("Failed to create the tray icon");
        app_indicator_set_title(indicator_, spec.tooltip.c_str());
        app_indicator_set_menu(indicator_, GTK_MENU(menu));
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
        menu_ = menu;
        title_ = spec.tooltip;
        return {};
    }

    void set_status(const std::string& text) override {
        if (!indicator_ || !menu_) return;
        if (status_) {
            gtk_widget_destroy(status_);
            gtk_widget_destroy(status_separator_);
            status_ = status_separator_ = nullptr;
        }
        app_indicator_set_title(indicator_, text.empty() ? title_.c_str() : text.c_str());
        if (text.empty()) return;
        status_ = gtk_menu_item_new_with_label(text.c_str());
        status_separator_ = gtk_separator_menu_item_new();
        gtk_widget_set_sensitive(status_, FALSE);
        gtk_menu_shell_prepend(GTK_MENU_SHELL(menu_), status_separator_);
        gtk_menu_shell_prepend(GTK_MENU_SHELL(menu_), status_);
        gtk_widget_show(status_);
        gtk_widget_show(status_separator_);
        // The host reads the menu again only when it is set again.
        app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    }

private:
    AppIndicator* indicator_ = nullptr;  // kept for the life of the process
    GtkWidget* menu_ = nullptr;
    std::string title_;
    GtkWidget* status_ = nullptr;
    GtkWidget* status_separator_ = nullptr;
};

// A build without the product icon still has one: a plain square in the brand colour.
GdkPixbuf* built_in_icon() {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 32, 32);
    if (pixbuf) gdk_pixbuf_fill(pixbuf, 0x2f6fe4ff);
    return pixbuf;
}

}  // namespace

bool install_default_window_icon(const context::WindowIcon& icon) {
    GdkPixbuf* pixbuf = nullptr;
    if (icon.rgba) {
        // A copy: GTK keeps the default icon for the life of the process.
        GBytes* bytes = g_bytes_new(icon.rgba, icon.pixels().size());
        pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                           static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
        g_bytes_unref(bytes);
    }
    if (!pixbuf) pixbuf = built_in_icon();
    if (!pixbuf) return false;
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
    return true;
}

std::unique_ptr<TrayPlatform> make_status_notifier_tray() { return std::make_unique<StatusNotifierTray>(); }

}  // namespace quilta::shell
