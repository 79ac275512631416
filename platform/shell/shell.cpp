#include "platform/shell/shell.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <set>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "base/log.hpp"
#include "platform/shell/opener.hpp"

namespace quilta::shell {
namespace {

const log::Logger logger("quilta_desktop_lib::shell");

gboolean run_posted(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void post_to_main(std::function<void()> fn) {
    // An idle source on the default context: thread-safe, runs on the loop's next turn.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)), free_posted);
}

bool is_own_origin(std::string_view uri) {
    // The origin followed by the end, a path, a query or a fragment: "quilta-app://localhost.evil" is not ours.
    if (uri.substr(0, kOrigin.size()) != kOrigin) return false;
    return uri.size() == kOrigin.size() || uri[kOrigin.size()] == '/' || uri[kOrigin.size()] == '?' ||
           uri[kOrigin.size()] == '#';
}

// A page that just loaded subscribes to its events over its first moments (the layout after its
// first calls); events kept for it wait this long for that, and no longer: a route the user opens
// later must not see what happened before it.
constexpr std::chrono::seconds kKeptEventsGrace{30};

struct Shell::Impl {
    Shell* shell = nullptr;
    GMainLoop* loop = nullptr;
    GtkWidget* window = nullptr;
    // The page's own context, made with it and ended with it: its network process ends too.
    WebKitWebContext* web = nullptr;
    WebKitWebView* view = nullptr;
    std::string start_uri;  // where the page opens when it is created
    bool page_loaded = false;
    std::chrono::steady_clock::time_point loaded_at;
    std::set<std::string, std::less<>> listened;  // events the current page subscribed to
    std::map<std::string, std::string, std::less<>> kept;  // event -> its latest script
    guint release_source = 0;
    std::atomic<int> exit_code{0};
    // Posted work checks this before touching the shell; the shell may be gone when it runs.
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);

    // Runs `fn(shell)` on the main thread if the shell still exists then.
    void post(std::function<void(Shell&)> fn) {
        std::weak_ptr<std::atomic<bool>> token = alive;
        Shell* s = shell;
        post_to_main([token, s, fn = std::move(fn)] {
            auto t = token.lock();
            if (t && *t) fn(*s);
        });
    }

    static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer) {
        // Closing never ends the program: hide, and cancel the close.
        gtk_widget_hide(widget);
        return TRUE;
    }

    static void on_show(GtkWidget*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->cancel_release();
        self->create_view();
    }

    static void on_hide(GtkWidget*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->cancel_release();
        if (!self->view) return;
        const auto delay = static_cast<guint>(std::max<std::int64_t>(0, self->shell->page_release_delay_.count()));
        self->release_source = g_timeout_add(delay, on_release, self);
    }

    // A page nobody looks at holds a whole web process: it ends, and loads again on the next show.
    static gboolean on_release(gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->release_source = 0;
        if (self->view && !gtk_widget_get_visible(self->window)) self->release_view();
        return G_SOURCE_REMOVE;
    }

    void cancel_release() {
        if (release_source) g_source_remove(release_source);
        release_source = 0;
    }

    void create_view();

    // What a loaded page had its moments to subscribe to and did not is not offered to any other.
    void drop_stale_kept() {
        if (page_loaded && std::chrono::steady_clock::now() - loaded_at >= kKeptEventsGrace) kept.clear();
    }

    void release_view() {
        drop_stale_kept();
        const char* uri = webkit_web_view_get_uri(view);
        if (uri && is_own_origin(uri)) start_uri = uri;
        gtk_widget_destroy(GTK_WIDGET(view));
        view = nullptr;
        g_object_unref(web);
        web = nullptr;
        page_loaded = false;
        listened.clear();
        // What the page's objects held in this process goes back to the system, not to the heap.
        malloc_trim(0);
        logger.debug("Released the hidden window's page");
    }

    // Main thread: to a page that can take it; kept for one that has not subscribed to it yet.
    void deliver(const std::string& event, std::string script) {
        const bool listening = view && listened.count(event);
        const bool fresh = page_loaded && std::chrono::steady_clock::now() - loaded_at < kKeptEventsGrace;
        if (view && (page_loaded || listening))
            webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
        if (!listening && (!page_loaded || fresh)) kept[event] = std::move(script);
    }

    static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        char* json = jsc_value_to_json(value, 0);
        if (!json) return;
        std::string text(json);
        g_free(json);
        self->shell->on_message(text);
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return FALSE;
        auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (is_own_origin(uri) || uri == "about:blank")) {
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        // Nothing else loads inside the window; a link the user followed goes to the opener.
        webkit_policy_decision_ignore(decision);
        bool user_link = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                         webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
        if (user_link && !is_own_origin(uri)) {
            if (auto allowed = context::check_open_url(self->shell->context().permissions, uri); allowed) {
                if (auto opened = open_uri(uri); !opened)
                    logger.warn("Failed to open link", {{"error", opened.error().message}});
            } else {
                logger.warn("Blocked link", {{"error", allowed.error().message}});
            }
        } else if (!is_own_origin(uri)) {
            logger.warn("Blocked navigation away from the app", {{"uri", uri}});
        }
        return TRUE;
    }

    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (event == WEBKIT_LOAD_STARTED) {
            // A new document: its subscriptions are its own.
            self->drop_stale_kept();
            self->page_loaded = false;
            self->listened.clear();
            return;
        }
        if (event != WEBKIT_LOAD_FINISHED) return;
        self->page_loaded = true;
        self->loaded_at = std::chrono::steady_clock::now();
        const char* uri = webkit_web_view_get_uri(view);
        if (uri && is_own_origin(uri) && self->shell->page_loaded_) self->shell->page_loaded_(*self->shell);
    }

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        std::string uri = webkit_uri_scheme_request_get_uri(request);
        const char* path = webkit_uri_scheme_request_get_path(request);
        std::optional<context::Asset> asset;
        if (is_own_origin(uri) && self->shell->context().assets)
            asset = context::load_asset(*self->shell->context().assets, path ? path : "/");
        if (!asset) {
            GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found: %s", uri.c_str());
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        auto size = asset->bytes.size();
        GBytes* bytes = g_bytes_new(asset->bytes.data(), size);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
        webkit_uri_scheme_response_set_content_type(response, std::string(asset->content_type).c_str());
        webkit_uri_scheme_response_set_status(response, 200, "OK");
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }
};

void Shell::Impl::create_view() {
    if (view) return;
    if (!web) {
        web = webkit_web_context_new();
        webkit_web_context_register_uri_scheme(web, std::string(kScheme).c_str(), on_scheme_request, this, nullptr);
        auto* security = webkit_web_context_get_security_manager(web);
        webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kScheme).c_str());
    }
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, fmt::format("script-message-received::{}", kBridgeName).c_str(), G_CALLBACK(on_message), this);
    webkit_user_content_manager_register_script_message_handler(content, std::string(kBridgeName).c_str());
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content, nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    webkit_web_view_load_uri(view, start_uri.c_str());
}

namespace {

// Answers one bridge call by evaluating the page's reply callback on the main thread.
class BridgeChannel : public ipc::ReplyChannel {
public:
    // Holds the shell's liveness token, not the shell: an answer from a worker may come late.
    BridgeChannel(Shell::Impl* impl, std::int64_t id) : token_(impl->alive), shell_(impl->shell), id_(id) {}
    void resolve(std::string json) override { send(true, std::move(json)); }
    void reject(std::string json) override { send(false, std::move(json)); }

private:
    void send(bool ok, std::string json) {
        auto script = fmt::format("window.__quiltaIpc && window.__quiltaIpc.reply({}, {}, {});", id_, ok, json);
        post_to_main([token = token_, shell = shell_, script] {
            auto alive = token.lock();
            if (alive && *alive) shell->evaluate_script(script);
        });
    }
    std::weak_ptr<std::atomic<bool>> token_;
    Shell* shell_;
    std::int64_t id_;
};

}  // namespace

Shell::Shell(const context::AppContext& context, int* argc, char*** argv)
    : context_(context), impl_(std::make_unique<Impl>()) {
    impl_->shell = this;
    gtk_init(argc, argv);
}

Shell::~Shell() {
    *impl_->alive = false;
    if (impl_->window) {
        // Destroying hides the window: no release may be scheduled for a shell that is gone.
        g_signal_handlers_disconnect_by_data(impl_->window, impl_.get());
        gtk_widget_destroy(impl_->window);
    }
    impl_->cancel_release();
    if (impl_->web) g_object_unref(impl_->web);
    if (impl_->loop) g_main_loop_unref(impl_->loop);
}

int Shell::run() {
    const auto& ws = context_.main_window();
    impl_->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(impl_->window), ws.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(impl_->window), ws.width, ws.height);
    gtk_window_set_resizable(GTK_WINDOW(impl_->window), ws.resizable);
    gtk_window_set_decorated(GTK_WINDOW(impl_->window), ws.decorations);
    gtk_widget_set_name(impl_->window, ws.label.c_str());
    if (const auto& icon = context_.default_window_icon; icon.rgba) {
        // The pixels are static data: the pixbuf only borrows them.
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                     static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr);
        gtk_window_set_icon(GTK_WINDOW(impl_->window), pixbuf);
        g_object_unref(pixbuf);
    }
    g_signal_connect(impl_->window, "delete-event", G_CALLBACK(Impl::on_delete), impl_.get());

    g_signal_connect(impl_->window, "show", G_CALLBACK(Impl::on_show), impl_.get());
    g_signal_connect(impl_->window, "hide", G_CALLBACK(Impl::on_hide), impl_.get());
    // The entry page is served at "/": the client router routes by path, and "/index.html" is no route.
    std::string start = ws.page == "index.html" ? std::string() : ws.page;
    impl_->start_uri = fmt::format("{}/{}", kOrigin, start);
    if (ws.visible) gtk_widget_show(impl_->window);

    impl_->loop = g_main_loop_new(nullptr, FALSE);
    if (setup_) setup_(*this);
    g_main_loop_run(impl_->loop);
    return impl_->exit_code;
}

void Shell::exit(int code) {
    impl_->exit_code = code;
    impl_->post([](Shell& s) {
        if (s.impl_->loop) g_main_loop_quit(s.impl_->loop);
    });
}

std::string event_script(std::string_view event, const ipc::Json& payload) {
    const auto lossy = [](const ipc::Json& value) { return value.dump(-1, ' ', false, ipc::Json::error_handler_t::replace); };
    return fmt::format("window.__quiltaIpc && window.__quiltaIpc.event({}, {});", lossy(ipc::Json(std::string(event))),
                       lossy(payload));
}

void Shell::emit(std::string_view event, const ipc::Json& payload) {
    auto script = event_script(event, payload);
    impl_->post([name = std::string(event), script = std::move(script)](Shell& s) mutable { s.impl_->deliver(name, std::move(script)); });
}

void Shell::page_listens(const std::string& event) {
    impl_->drop_stale_kept();
    impl_->listened.insert(event);
    auto it = impl_->kept.find(event);
    if (it == impl_->kept.end()) return;
    // Posted: it reaches the page after the answer to its subscription, once its listener is in place.
    impl_->post([script = std::move(it->second)](Shell& s) { s.evaluate_script(script); });
    impl_->kept.erase(it);
}

std::string Shell::page_uri() const {
    const char* uri = impl_->view ? webkit_web_view_get_uri(impl_->view) : nullptr;
    return uri ? std::string(uri) : impl_->start_uri;
}

void Shell::load_page(const std::string& uri) {
    if (impl_->view) webkit_web_view_load_uri(impl_->view, uri.c_str());
    else impl_->start_uri = uri;
}

void Shell::show_main_window() {
    if (impl_->window) gtk_window_present(GTK_WINDOW(impl_->window));
}

void Shell::hide_main_window() {
    if (impl_->window) gtk_widget_hide(impl_->window);
}

bool Shell::main_window_visible() const { return impl_->window && gtk_widget_get_visible(impl_->window); }
void* Shell::main_window_widget() const { return impl_->window; }
void* Shell::web_view() const { return impl_->view; }

void Shell::request_close() {
    if (impl_->window) gtk_window_close(GTK_WINDOW(impl_->window));
}

void Shell::evaluate_script(const std::string& script) {
    if (impl_->view) webkit_web_view_evaluate_javascript(impl_->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void Shell::on_message(const std::string& text) {
    auto msg = nlohmann::json::parse(text, nullptr, false);
    if (!msg.is_object() || !msg.contains("id") || !msg["id"].is_number_integer() || !msg.contains("cmd") ||
        !msg["cmd"].is_string())
        return;  // not a bridge call: there is no id to answer
    const auto id = msg["id"].get<std::int64_t>();
    const auto key = msg["cmd"].get<std::string>();
    nlohmann::json args = msg.contains("args") ? msg["args"] : nlohmann::json::object();
    ipc::Reply reply(std::make_shared<BridgeChannel>(impl_.get(), id), key);

    const char* uri = impl_->view ? webkit_web_view_get_uri(impl_->view) : nullptr;
    context::CallOrigin origin{context_.main_window().label, context_.main_window().label, uri && is_own_origin(uri)};
    auto admitted = context::decide_access(context_.permissions, key, origin);
    if (observer_) observer_(key, admitted.has_value());
    if (!admitted) {
        logger.warn("Refused IPC call", {{"command", key}, {"uri", uri ? uri : ""}});
        reply.reject_text(admitted.error().message);
        return;
    }
    if (key.rfind("plugin:", 0) == 0) {
        auto bar = key.find('|');
        auto plugin = key.substr(7, bar - 7);
        auto it = plugins_.find(plugin);
        if (it == plugins_.end()) {
            reply.reject_text(fmt::format("Plugin {} is not available in this build yet", plugin));
            return;
        }
        PluginCall call{key.substr(bar + 1), std::move(args), reply, std::move(*admitted)};
        it->second(*this, call);
        return;
    }
    ipc::IpcCall call{key, std::move(args), reply};
    if (!invoke_ || !invoke_(call)) reply.reject_text(fmt::format("Command {} not found", key));
}

}  // namespace quilta::shell
