/*
 * Answers the page's plugin calls for settings, events, links, OS facts, notifications, dialogs
 * and autostart. Installation registers a handler under each plugin name; the shell picks one by
 * the text before the bar and passes the rest as the command. Handlers answer through the call's
 * reply, and dialogs do so later, from a GTK signal. Store calls share a process-wide handle table
 * with the resources plugin: a load must come first, and its rid goes with later store commands
 * until it is closed.
 */
#include "platform/shell/plugins.hpp"

#include <sys/utsname.h>

#include <map>
#include <mutex>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>

#include "base/paths.hpp"
#include "base/settings.hpp"
#include "base/settings_store.hpp"
#include "context/app_identity.hpp"
#include "platform/shell/autostart.hpp"
#include "platform/shell/http_plugin.hpp"
#include "platform/shell/opener.hpp"
#include "platform/shell/updater_plugin.hpp"

namespace quilta::shell {
namespace {

using nlohmann::json;

// Returns an empty string for an absent key, a value that is not a string, or arguments that are
// no object, so callers cannot tell these from an empty text.
std::string arg_text(const json& args, const char* key) {
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// ---- settings store ---------------------------------------------------------------------------

// Handles the page holds ("rid") for opened store files; the store objects are the process's own.
class StoreResources {
public:
    // Ids start at 1 and only rise, so a closed rid is not handed out again. Loading the same
    // store twice gives two rids, and closing one leaves the other usable.
    std::int64_t add(std::shared_ptr<base::SettingsStore> store) {
        std::lock_guard lock(mutex_);
        stores_[next_] = std::move(store);
        return next_++;
    }
    // Gives out a shared pointer copied under the lock, so a store in use stays alive even if its
    // rid is closed meanwhile. A missing, non-integer or unknown rid gives null.
    std::shared_ptr<base::SettingsStore> get(const json& args) {
        auto it = args.find("rid");
        if (it == args.end() || !it->is_number_integer()) return nullptr;
        std::lock_guard lock(mutex_);
        auto s = stores_.find(it->get<std::int64_t>());
        return s == stores_.end() ? nullptr : s->second;
    }
    // Drops only this table's reference to the store; it neither saves nor clears anything. The
    // result is false when there was nothing to close.
    bool close(const json& args) {
        auto it = args.find("rid");
        if (it == args.end() || !it->is_number_integer()) return false;
        std::lock_guard lock(mutex_);
        return stores_.erase(it->get<std::int64_t>()) != 0;
    }

private:
    std::mutex mutex_;
    std::map<std::int64_t, std::shared_ptr<base::SettingsStore>> stores_;
    std::int64_t next_ = 1;
};

// Created on first use and kept for the life of the process, so the store handler and the
// resources handler see the same rids.
StoreResources& resources() {
    static StoreResources r;
    return r;
}

}  // namespace

// Works in two stages: `load` and `get_store` both open by name and answer with a rid, while every
// other command is looked up by rid before its name is even examined. An unknown command without a
// valid rid is therefore rejected for the missing resource.
void handle_store_call(PluginCall& call) {
    const auto& c = call.command;
    if (c == "load" || c == "get_store") {
        auto name = arg_text(call.args, "path");
        // Only the stores the front end keeps: the folder also holds the stored login (auth.json).
        if (name != base::kSettingsFileName) {
            // Dumping as JSON quotes the name and escapes control characters. The replace handler
            // matters because a plain dump throws on invalid UTF-8.
            call.reply.reject_text(fmt::format("Failed to open store: invalid store name {}",
                                               json(name).dump(-1, ' ', false, json::error_handler_t::replace)));
            return;
        }
        auto store = base::open_store(base::resolve_app_data_path({name}));
        if (!store) {
            call.reply.reject_text(fmt::format("Failed to open store: {}", store.error().message));
            return;
        }
        call.reply.resolve(json(resources().add(*store)));
        return;
    }
    // A store found here also proves that the arguments are an object, which the `value` lookup
    // for `set` below relies on, since it throws on other types.
    auto store = resources().get(call.args);
    if (!store) {
        call.reply.reject_text("Store resource not found");
        return;
    }
    auto key = arg_text(call.args, "key");
    // The page changes only its own keys: the others (service addresses, log level, ...) are read
    // by the program at start-up, and script in the page must not choose them.
    if ((c == "set" || c == "delete") && !base::is_front_end_key(key)) {
        call.reply.reject_text(fmt::format("Failed to change setting {}: the page may change only its own settings",
                                           json(key).dump(-1, ' ', false, json::error_handler_t::replace)));
        return;
    }
    if (c == "get") {
        auto v = store->get(key);
        // The pair separates a stored null from an absent key: the first answers [null, true], the
        // second [null, false].
        call.reply.resolve(json::array({v ? *v : json(nullptr), v.has_value()}));
    } else if (c == "set") {
        // A call without a value stores null under the key; it does not remove the key.
        store->set(key, call.args.value("value", json(nullptr)));
        call.reply.resolve(json(nullptr));
    } else if (c == "has") {
        call.reply.resolve(json(store->has(key)));
    } else if (c == "delete") {
        call.reply.resolve(json(store->remove(key)));
    } else if (c == "keys") {
        call.reply.resolve(json(store->keys()));
    } else if (c == "entries" || c == "values") {
        // Kept in a named variable because `items()` only refers to the object it walks. For {"a":
        // 1, "b": 2}, `entries` answers [["a", 1], ["b", 2]] and `values` answers [1, 2].
        auto all = store->entries();
        json out = json::array();
        for (auto& [k, v] : all.items()) out.push_back(c == "entries" ? json::array({k, v}) : v);
        call.reply.resolve(out);
    } else if (c == "length") {
        call.reply.resolve(json(store->keys().size()));
    } else if (c == "clear" || c == "reset") {
        // The key check above covers only `set` and `delete`, so this loop filters for itself.
        // Keys outside the front end's own remain, and `length` may be above zero after a clear.
        for (const auto& k : store->keys())
            if (base::is_front_end_key(k)) store->remove(k);
        call.reply.resolve(json(nullptr));
    } else if (c == "save") {
        auto saved = store->save();
        if (saved) call.reply.resolve(json(nullptr));
        else call.reply.reject_text(fmt::format("Failed to save store: {}", saved.error().message));
    } else if (c == "reload") {
        call.reply.resolve(json(nullptr));  // one shared object: it is always current
    } else {
        call.reply.reject_text(fmt::format("Command plugin:store|{} not found", c));
    }
}

namespace {

void resources_plugin(Shell&, PluginCall& call) {
    if (call.command == "close") {
        // The result is ignored on purpose of idempotence: closing an unknown or already closed
        // rid also resolves with null.
        resources().close(call.args);
        call.reply.resolve(json(nullptr));
    } else {
        call.reply.reject_text(fmt::format("Command plugin:resources|{} not found", call.command));
    }
}

// ---- events -----------------------------------------------------------------------------------

void event_plugin(Shell& shell, PluginCall& call) {
    // One counter serves all events and pages, so listener ids do not repeat within the process.
    // The ids are not stored; `unlisten` merely answers, and the shell forgets subscriptions when
    // a page load starts or the page is released.
    static std::atomic<std::int64_t> next_listener{1};
    const auto& c = call.command;
    if (c == "listen") {
        // The answer must be given before the shell is told. Both the reply and a kept event are
        // posted to the main loop in order, so swapping these lines would let the event arrive
        // before the page's listener is in place.
        call.reply.resolve(json(next_listener++));
        if (auto event = arg_text(call.args, "event"); !event.empty()) shell.page_listens(event);
    } else if (c == "unlisten") {
        call.reply.resolve(json(nullptr));
    } else if (c == "emit" || c == "emit_to") {
        auto event = arg_text(call.args, "event");
        if (event.empty()) {
            call.reply.reject_text("Event name is missing");
            return;
        }
        // Goes through the shell back to the page, with null for a missing payload. `emit_to`
        // behaves exactly like `emit`: its target is not read.
        shell.emit(event, call.args.value("payload", json(nullptr)));
        call.reply.resolve(json(nullptr));
    } else {
        call.reply.reject_text(fmt::format("Command plugin:event|{} not found", c));
    }
}

// ---- opener -----------------------------------------------------------------------------------

void opener_plugin(Shell& shell, PluginCall& call) {
    if (call.command == "open_url") {
        auto url = arg_text(call.args, "url");
        auto with = arg_text(call.args, "with");
        // The permission check comes first and sees both the URL and the named application, so a
        // refusal by the tables is reported with their message.
        auto allowed = context::check_open_url(shell.context().permissions, url, with);
        if (!allowed) {
            call.reply.reject_text(allowed.error().message);
            return;
        }
        if (!with.empty()) {  // naming another application is not supported here
            call.reply.reject_text(fmt::format("Not allowed to open url {} with {}", url, with));
            return;
        }
        auto opened = open_uri(url);
        if (opened) call.reply.resolve(json(nullptr));
        else call.reply.reject_text(opened.error().message);
    } else if (call.command == "reveal_item_in_dir") {
        // A missing path becomes an empty string, which fails the conversion to a URI and so ends
        // in a rejection.
        auto path = arg_text(call.args, "path");
        auto shown = reveal_in_file_manager(path);
        if (shown) call.reply.resolve(json(nullptr));
        else call.reply.reject_text(shown.error().message);
    } else {
        call.reply.reject_text(fmt::format("Command plugin:opener|{} not found", call.command));
    }
}

// ---- OS facts ---------------------------------------------------------------------------------

void os_plugin(Shell&, PluginCall& call) {
    auto f = os_facts();
    // The command name itself is the lookup key, so a new fact needs just one more entry here. An
    // empty locale is answered as null, whereas other empty facts, such as `exe_extension`, go out
    // as empty strings.
    const std::map<std::string, std::string> answers = {
        {"platform", f.platform}, {"os_type", f.os_type}, {"family", f.family}, {"arch", f.arch},
        {"version", f.version}, {"exe_extension", f.exe_extension}, {"locale", f.locale}};
    auto it = answers.find(call.command);
    if (it == answers.end()) call.reply.reject_text(fmt::format("Command plugin:os|{} not found", call.command));
    else if (call.command == "locale" && it->second.empty()) call.reply.resolve(json(nullptr));
    else call.reply.resolve(json(it->second));
}

// ---- notifications ----------------------------------------------------------------------------

void notification_plugin(Shell&, PluginCall& call) {
    const auto& c = call.command;
    if (c == "is_permission_granted") {
        // There is no permission prompt in this handler: the permission queries get a fixed
        // positive answer, and a missing notification service shows up only when `notify` fails.
        call.reply.resolve(json(true));
    } else if (c == "request_permission" || c == "permission_state") {
        call.reply.resolve(json("granted"));
    } else if (c == "notify" || c == "show") {
        // Accepts the fields either nested under `options` or directly in the arguments. Both
        // choices are existing objects, so the reference binds without a copy.
        const json& opts = call.args.contains("options") ? call.args["options"] : call.args;
        if (auto shown = show_notification(arg_text(opts, "title"), arg_text(opts, "body")); shown) call.reply.resolve(json(nullptr));
        else call.reply.reject_text(shown.error().message);
    } else {
        call.reply.resolve(json(nullptr));  // channels, actions and listings have no meaning here
    }
}

// ---- dialogs ----------------------------------------------------------------------------------

struct DialogState {
    // A copy of the call, because the shell's own one is a local that ends when the handler
    // returns, long before the user answers. The response callback deletes it.
    PluginCall call;
};

// Shows the dialog and returns at once, without a nested main loop. The page's promise stays open
// until the response signal fires.
void dialog_plugin(Shell& shell, PluginCall& call) {
    auto* parent = GTK_WINDOW(shell.main_window_widget());
    const auto& c = call.command;
    auto title = arg_text(call.args, "title");
    if (c == "message" || c == "ask" || c == "confirm") {
        GtkButtonsType buttons = c == "message" ? GTK_BUTTONS_OK : c == "ask" ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK_CANCEL;
        auto kind = arg_text(call.args, "kind");
        GtkMessageType type = kind == "error" ? GTK_MESSAGE_ERROR : kind == "warning" ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
        // The message is passed as an argument to "%s" and not as the format, so a text like "50%
        // done" is shown as written.
        GtkWidget* d = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, buttons, "%s", arg_text(call.args, "message").c_str());
        if (!title.empty()) gtk_window_set_title(GTK_WINDOW(d), title.c_str());
        auto* state = new DialogState{call};
        g_signal_connect(d, "response", G_CALLBACK(+[](GtkDialog* dlg, gint response, gpointer data) {
                             auto* s = static_cast<DialogState*>(data);
                             // Every other response, including closing the dialog by its window
                             // button, counts as no. A `message` resolves with null whatever the
                             // response.
                             bool yes = response == GTK_RESPONSE_YES || response == GTK_RESPONSE_OK;
                             s->call.reply.resolve(s->call.command == "message" ? json(nullptr) : json(yes));
                             // The reply lives inside the state, so it has to be used before this
                             // delete. Destroying the dialog afterwards ends its signal connection
                             // too, so the freed pointer is not used again.
                             delete s;
                             gtk_widget_destroy(GTK_WIDGET(dlg));
                         }),
                         state);
        gtk_widget_show(d);
    } else if (c == "open" || c == "save") {
        const json& opts = call.args.contains("options") ? call.args["options"] : call.args;
        bool directory = opts.value("directory", false);
        bool multiple = opts.value("multiple", false);
        // `save` wins over `directory`, which matters only for `open`.
        GtkFileChooserAction action = c == "save" ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                  : GTK_FILE_CHOOSER_ACTION_OPEN;
        auto t = arg_text(opts, "title");
        GtkWidget* d = gtk_file_chooser_dialog_new(t.empty() ? nullptr : t.c_str(), parent, action, "_Cancel",
                                                   GTK_RESPONSE_CANCEL, c == "save" ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT,
                                                   nullptr);
        // Multiple selection is limited to `open`, since GTK does not support it for the save
        // action.
        gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(d), multiple && c == "open");
        auto* state = new DialogState{call};
        g_signal_connect(d, "response", G_CALLBACK(+[](GtkDialog* dlg, gint response, gpointer data) {
                             auto* s = static_cast<DialogState*>(data);
                             json answer = nullptr;
                             if (response == GTK_RESPONSE_ACCEPT) {
                                 // The caller owns both the list and each file name in it, hence
                                 // the free per entry and one for the list.
                                 GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dlg));
                                 json list = json::array();
                                 for (GSList* f = files; f; f = f->next) {
                                     list.push_back(static_cast<char*>(f->data));
                                     g_free(f->data);
                                 }
                                 g_slist_free(files);
                                 // The dialog's mode decides the shape, not the number of files:
                                 // one chosen file gives ["/tmp/a"] with multiple selection and
                                 // "/tmp/a" without. Cancelling gives null in both modes.
                                 bool many = gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(dlg));
                                 answer = many ? list : (list.empty() ? json(nullptr) : list[0]);
                             }
                             s->call.reply.resolve(answer);
                             delete s;
                             gtk_widget_destroy(GTK_WIDGET(dlg));
                         }),
                         state);
        gtk_widget_show(d);
    } else {
        call.reply.reject_text(fmt::format("Command plugin:dialog|{} not found", c));
    }
}

// ---- autostart --------------------------------------------------------------------------------

void autostart_plugin(Shell& shell, PluginCall& call) {
    auto entry = autostart_entry_path();
    // Set only by `enable` and `disable`, which share the answer at the end. The other branches
    // reply and return early, so they must not reach it and answer twice.
    VoidResult done;
    if (call.command == "enable") {
        std::error_code ec;
        // The link leads to the running executable, so the entry does not depend on how the
        // program was started or on its working directory.
        auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        done = ec ? VoidResult(fail(fmt::format("Failed to enable autostart: {}", ec.message())))
                  : enable_autostart(entry, shell.context().config.product_name, exe);
    } else if (call.command == "disable") {
        done = disable_autostart(entry);
    } else if (call.command == "is_enabled") {
        call.reply.resolve(json(autostart_enabled(entry)));
        return;
    } else {
        call.reply.reject_text(fmt::format("Command plugin:autostart|{} not found", call.command));
        return;
    }
    if (done) call.reply.resolve(json(nullptr));
    else call.reply.reject_text(done.error().message);
}

}  // namespace

OsFacts os_facts() {
    OsFacts f;
    f.platform = "linux";
    f.os_type = "linux";
    f.family = "unix";
    struct utsname u {};
    // If the query fails, `arch` and `version` stay empty. The version is the kernel release, not
    // that of the distribution.
    if (uname(&u) == 0) {
        f.arch = u.machine;
        f.version = u.release;
    }
    const gchar* const* langs = g_get_language_names();
    // The list is ordered by preference; "C" in first place means that no language is set, and the
    // locale stays empty.
    if (langs && langs[0] && std::string_view(langs[0]) != "C") {
        std::string l = langs[0];
        // Cuts the encoding or modifier and then changes the separator: "de_DE.UTF-8" becomes
        // "de_DE" and then "de-DE".
        if (auto dot = l.find_first_of(".@"); dot != std::string::npos) l.resize(dot);
        for (auto& ch : l)
            if (ch == '_') ch = '-';
        f.locale = l;
    }
    return f;
}

VoidResult show_notification(const std::string& title, const std::string& body) {
    // libnotify must be initialised before a notification is shown; the check keeps this to the
    // first use.
    if (!notify_is_initted()) notify_init(std::string(context::kProductName).c_str());
    NotifyNotification* n = notify_notification_new(title.c_str(), body.empty() ? nullptr : body.c_str(), nullptr);
    GError* error = nullptr;
    bool ok = notify_notification_show(n, &error);
    // Releases only the local object. The error is separate and remains readable below, and a
    // notification already shown stays with the service.
    g_object_unref(n);
    if (ok) return {};
    std::string message = error ? error->message : "no notification service";
    if (error) g_error_free(error);
    return fail(fmt::format("Failed to show notification: {}", message));
}

void install_plugins(Shell& shell) {
    // One instance for the process: its requests outlive any one call.
    static HttpPlugin http;
    shell.add_plugin("autostart", autostart_plugin);
    // The instance is static, so the lambda uses it without a capture. It also receives the
    // admitted scopes and the permission tables, which it needs to check each URL.
    shell.add_plugin("http", [](Shell& s, PluginCall& call) {
        http.handle(call.command, call.args, call.reply, call.admitted, s.context().permissions);
    });
    shell.add_plugin("event", event_plugin);
    shell.add_plugin("store", [](Shell&, PluginCall& call) { handle_store_call(call); });
    shell.add_plugin("resources", resources_plugin);
    shell.add_plugin("opener", opener_plugin);
    shell.add_plugin("os", os_plugin);
    shell.add_plugin("notification", notification_plugin);
    shell.add_plugin("dialog", dialog_plugin);
    // Without an `updater` section the plugin gets an empty object. The handler's captured pointer
    // keeps the instance alive after this function returns.
    auto updater = std::make_shared<UpdaterPlugin>(shell.context().config.plugins.value("updater", nlohmann::json::object()));
    shell.add_plugin("updater", [updater](Shell&, PluginCall& call) { updater->handle(call.command, call.args, call.reply); });
}

}  // namespace quilta::shell
