// What the program costs sitting in the tray: the built program under this X server (run the
// benchmark under `xvfb-run -a`), a stored login against the fake service, measured once its
// folder is mounted and it settled (window never shown), again after its window was shown and
// hidden, and once more after it stayed hidden a while. The reference is the toolkit alone: a
// bare GTK window holding one hidden web view with a small page, measured the same way.
//
//   bench_idle_memory [--settle SECS] [--hidden-wait SECS] [--program PATH]
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "authorization/stored_auth.hpp"
#include "base/paths.hpp"
#include "bench/support/child_service.hpp"
#include "bench/support/memory.hpp"
#include "platform/credentials/memory_store.hpp"
#include "quilta/api/base_urls.hpp"
#include "tests/shell_instance_e2e/temp_home.hpp"
#include "tests/support/fake_service/handlers_account.hpp"

// Last: Xlib's macros (None, Status) would rename what the headers above declare.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

// spawn() hands this environment to its children, which is how the service addresses set in main
// reach the program.
extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Waits in seconds, each replaceable from the command line. The settle time is used before five of
// the six measurements, the hidden wait before the last.
struct Options {
    int settle_secs = 15;
    // Longer than the program keeps a hidden window's page.
    int hidden_wait_secs = 75;
    std::string program = QUILTA_DESKTOP_PATH;
};

// One process tree's memory and threads, summed over the process and all its descendants.
struct Figures {
    // Sizes are in KiB. RSS counts a shared page in every process that maps it, PSS splits it
    // among them: 10 MiB shared by two processes of the tree and no others adds 20 MiB to the RSS
    // sum but 5 + 5 = 10 MiB to the PSS sum.
    long own_rss_kib = 0;
    long children_rss_kib = 0;
    long pss_kib = 0;  // shared pages counted once across the tree
    long own_threads = 0;
    long all_threads = 0;
    int processes = 0;
    long total_rss_kib() const { return own_rss_kib + children_rss_kib; }
};

// Reads the kernel's ready-made sum over all mappings. The colon in the prefix keeps Pss_Anon and
// similar lines out, and atol skips the padding and stops at the unit. A process that has gone
// gives 0, because the file does not open.
long pss_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Pss:", 0) == 0) return std::atol(line.c_str() + 4);
    return 0;
}

// The kernel lists a child under the thread that created it, so every thread's file is read; the
// main thread's alone would miss children started by workers. The result is empty if the process
// has gone.
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> out;
    const auto tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (!dir) return out;
    while (auto* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream in(tasks + "/" + entry->d_name + "/children");
        for (pid_t child; in >> child;) out.push_back(child);
    }
    ::closedir(dir);
    return out;
}

// Walks the tree with an explicit stack, splitting the root's figures from its descendants'. Each
// process has one parent and so is counted once. The walk is no snapshot, as processes may start
// or end meanwhile, and one that was handed to another parent is not found.
Figures measure(pid_t root) {
    Figures f;
    std::vector<pid_t> todo{root};
    while (!todo.empty()) {
        const pid_t pid = todo.back();
        todo.pop_back();
        const long rss = quilta::bench::process_status_field(pid, "VmRSS"), threads = quilta::bench::process_status_field(pid, "Threads");
        if (pid == root) {
            f.own_rss_kib = rss;
            f.own_threads = threads;
        } else {
            f.children_rss_kib += rss;
        }
        f.all_threads += threads;
        f.pss_kib += pss_of(pid);
        ++f.processes;
        for (pid_t child : children_of(pid)) todo.push_back(child);
    }
    return f;
}

// Reads the mount table as `pid` sees it and compares the fifth field, so "41 28 0:52 /
// /tmp/h/Quilta rw" gives /tmp/h/Quilta. The match is exact, and the kernel writes a space as
// \040, so `where` must contain no spaces.
bool mounted_at(pid_t pid, const fs::path& where) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/mountinfo");
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string id, parent, dev, root, point;
        fields >> id >> parent >> dev >> root >> point;
        if (point == where.string()) return true;
    }
    return false;
}

// Started with its output thrown away: the program logs to its standard output too.
pid_t spawn(const std::vector<std::string>& argv) {
    // These pointers lead into the strings of `argv`, which outlive the call; posix_spawn needs
    // the list to end with a null. argv[0] must be a path, since this variant does not search
    // PATH.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The redirections apply in the child alone, so this process keeps its own output for the
    // table.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Polls every 20 ms without blocking. A true result has also reaped the process, so its id must
// not be waited for again; after false it is still to be reaped. Works for direct children only.
bool exited_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// A polite end first, with 15 seconds to shut down. SIGKILL cannot be caught, so the blocking wait
// after it ends and leaves no zombie.
void stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    if (!exited_within(pid, 15s)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

// Sends the window manager's close request to every mapped top-level window of `pid`, as a
// user's click on the close button does.
int close_windows_of(pid_t pid) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return 0;
    // True means "only if it exists": when no client on this display has used the name, the result
    // is None, and the check below then skips the search.
    const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", True);
    const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    const Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
    Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
    unsigned count = 0;
    int closed = 0;
    // Lists direct children of the root window. A window manager that puts windows inside frames
    // would hide them from this, so the display is expected to run without one, as under a plain
    // xvfb-run.
    if (pid_atom != None && XQueryTree(display, root, &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count; ++i) {
            Atom type = None;
            int format = 0;
            unsigned long items = 0, after = 0;
            unsigned char* data = nullptr;
            // The call can succeed on a window that lacks the property, leaving data null; such
            // windows are skipped too.
            if (XGetWindowProperty(display, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                                   &data) != Success || !data)
                continue;
            // Xlib returns items of format 32 as longs, eight bytes each on 64-bit Linux, hence
            // the cast to unsigned long and not to a 32-bit type.
            const auto owner = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
            XFree(data);
            XWindowAttributes attributes{};
            // A toolkit also keeps helper windows that are not mapped; only viewable ones of the
            // right process are asked to close.
            if (owner != pid || !XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable)
                continue;
            XEvent event{};
            event.xclient.type = ClientMessage;
            event.xclient.window = children[i];
            event.xclient.message_type = protocols;
            event.xclient.format = 32;
            // This is a request, not a destruction: the program receives WM_DELETE_WINDOW and
            // decides itself what closing means, here hiding to the tray.
            event.xclient.data.l[0] = static_cast<long>(delete_window);
            event.xclient.data.l[1] = CurrentTime;
            // With an empty event mask the server delivers the event to the client that created
            // the window.
            XSendEvent(display, children[i], False, NoEventMask, &event);
            ++closed;
        }
        if (children) XFree(children);
    }
    // Sends what is still queued and waits until the server has handled it, before the connection
    // goes.
    XSync(display, False);
    XCloseDisplay(display);
    return closed;
}

// The references: what the toolkit and one web process cost by themselves, and the toolkit's
// window alone (the floor of a program whose page is not made yet).
int run_reference(bool with_view) {
    // Runs in a second copy of this benchmark. The window is not shown in either mode, and nothing
    // here quits the main loop, so the process idles until stop() ends it.
    gtk_init(nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!with_view) {
        gtk_main();
        return 0;
    }
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    // Marks the view itself as visible, but it stays off the screen because the window around it
    // is not shown.
    gtk_widget_show(view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><html><body><p>idle</p></body></html>", "about:blank");
    gtk_main();
    return 0;
}

// Converts KiB to MiB. A negative `seconds` leaves out the last column, which only the program's
// first row fills.
void print_row(const char* name, const Figures& f, double seconds) {
    std::printf("%-34s %9.1f %9.1f %9.1f %9.1f %6ld %6ld %5d", name, f.own_rss_kib / 1024.0, f.children_rss_kib / 1024.0,
                f.total_rss_kib() / 1024.0, f.pss_kib / 1024.0, f.own_threads, f.all_threads, f.processes);
    if (seconds >= 0) std::printf(" %9.2f", seconds);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    // Checked before all else, so a copy started as a reference brings up neither the service nor
    // a login.
    if (argc > 1 && std::strcmp(argv[1], "--reference") == 0) return run_reference(true);
    if (argc > 1 && std::strcmp(argv[1], "--reference-window") == 0) return run_reference(false);
    Options o;
    // Options come in pairs. A last name without a value is ignored, and an unknown name is
    // skipped along with its value. atoi turns text that is no number into 0, which means no wait.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--settle") == 0) o.settle_secs = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--hidden-wait") == 0) o.hidden_wait_secs = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--program") == 0) o.program = argv[i + 1];
    }
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "no X server: run under xvfb-run -a\n");
        return 2;
    }
    // Forked before this process has threads of its own.
    int port = 0;
    const pid_t service = quilta::bench::start_child_service({}, [](quilta::fake::FakeService& s) {
        // Static, so what the installation returns outlives this callback.
        static auto account = quilta::fake::install_account_handlers(s);
    }, port);

    const auto home = quilta::testing::make_temp_home("quilta-idle-bench-");
    const auto base = "http://127.0.0.1:" + std::to_string(port) + "/";
    // Must be set before the program is spawned, since it inherits a copy of the environment at
    // that moment. Both addresses lead to the fake service on the loopback interface.
    setenv(std::string(quilta::api::kApiBaseUrlEnv).c_str(), base.c_str(), 1);
    setenv(std::string(quilta::api::kWebBaseUrlEnv).c_str(), base.c_str(), 1);
    quilta::credentials::MemoryCredentialStore unused;
    quilta::authorization::AuthStorage storage{unused, quilta::base::resolve_app_data_path()};
    // The time two hours ahead is far beyond the default waits, which add up to 150 seconds: five
    // settles of 15 and one hidden wait of 75.
    const quilta::authorization::StoredAuth login{"access-0",
                                                  quilta::UtcTime::from(std::chrono::system_clock::now() + std::chrono::hours(2)),
                                                  "u1", "ada@example.com", "refresh-0"};
    if (!quilta::authorization::persist_auth_to_file_store(storage, login)) {
        std::fprintf(stderr, "could not store the login\n");
        return 1;
    }
    const auto settle = std::chrono::seconds(o.settle_secs);

    std::fprintf(stderr, "reference...\n");
    // The link gives the full path of the running binary however it was started, which spawn()
    // needs.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const pid_t reference = spawn({self, "--reference"});
    std::this_thread::sleep_for(settle);
    const Figures ref = measure(reference);
    // Stopped before the next process starts. PSS divides a page among all processes that map it,
    // so two toolkit processes alive together would make each other look smaller.
    stop(reference);
    const pid_t bare = spawn({self, "--reference-window"});
    std::this_thread::sleep_for(settle);
    const Figures window_only = measure(bare);
    stop(bare);

    std::fprintf(stderr, "program...\n");
    const auto start = Clock::now();
    const pid_t program = spawn({o.program});
    const auto mount_point = home / "Quilta";
    bool mounted = false;
    // Looks every 5 ms, so the mount time is at most slightly late. The clock started before the
    // spawn, and process start-up is therefore included.
    while (!mounted && Clock::now() - start < 60s) {
        mounted = mounted_at(program, mount_point);
        if (!mounted) std::this_thread::sleep_for(5ms);
    }
    const double to_mounted = std::chrono::duration<double>(Clock::now() - start).count();
    if (!mounted) {
        std::fprintf(stderr, "the program did not mount %s within 60 s\n", mount_point.c_str());
        // The service is a child of this process and would outlive it, so this path ends it as
        // well.
        stop(program);
        ::kill(service, SIGKILL);
        return 1;
    }
    std::this_thread::sleep_for(settle);
    const Figures idle = measure(program);

    // A second start shows the running program's window.
    std::fprintf(stderr, "show...\n");
    const pid_t second = spawn({o.program});
    // Waits for the second start to finish and reaps it. While alive it would share the program's
    // pages and lower the PSS measured next.
    if (second > 0) exited_within(second, 30s);
    std::this_thread::sleep_for(settle);
    const Figures shown = measure(program);
    std::fprintf(stderr, "hide...\n");
    // The count is printed with the results: 0 means that no window was closed and the hidden rows
    // do not describe a hidden window.
    const int closed = close_windows_of(program);
    std::this_thread::sleep_for(settle);
    const Figures hidden = measure(program);
    std::fprintf(stderr, "hidden a while...\n");
    std::this_thread::sleep_for(std::chrono::seconds(o.hidden_wait_secs));
    // By default this comes 90 seconds after the close request, the settle time of 15 plus the
    // wait of 75.
    const Figures later = measure(program);
    // The program goes before the service it talks to, and before its home is removed, because its
    // mount lies inside that folder.
    stop(program);
    ::kill(service, SIGKILL);
    ::waitpid(service, nullptr, 0);
    fs::remove_all(home);

    std::printf("settle %d s; windows closed on hide: %d\n", o.settle_secs, closed);
    std::printf("%-34s %9s %9s %9s %9s %6s %6s %5s %9s\n", "", "own MiB", "kids MiB", "RSS MiB", "PSS MiB", "thr", "thr*",
                "procs", "mount s");
    print_row("reference: GTK + hidden web view", ref, -1);
    print_row("reference: GTK window alone", window_only, -1);
    print_row("program, window never shown", idle, to_mounted);
    print_row("program, window shown", shown, -1);
    print_row("program, shown then hidden", hidden, -1);
    char label[64];
    std::snprintf(label, sizeof label, "program, hidden %d s more", o.hidden_wait_secs);
    print_row(label, later, -1);
    // Gives 0 when the divisor is 0, as happens if PSS could not be read, so the table prints
    // without dividing by zero.
    const auto ratio = [](long a, long b) { return b > 0 ? static_cast<double>(a) / static_cast<double>(b) : 0.0; };
    std::printf("ratio never-shown/reference: RSS %.2f, PSS %.2f, threads %.2f\n", ratio(idle.total_rss_kib(), ref.total_rss_kib()),
                ratio(idle.pss_kib, ref.pss_kib), ratio(idle.all_threads, ref.all_threads));
    std::printf("ratio never-shown/window alone: RSS %.2f, PSS %.2f\n", ratio(idle.total_rss_kib(), window_only.total_rss_kib()),
                ratio(idle.pss_kib, window_only.pss_kib));
    // Shows whether memory comes back after hiding. With 200 MiB at first and 210 MiB at the end
    // it prints 1.05 and +10.0 MiB; a minus sign means less than before the window was shown.
    std::printf("ratio shown-then-hidden/never-shown: RSS %.2f; after %d s more: RSS %.2f (%+.1f MiB)\n",
                ratio(hidden.total_rss_kib(), idle.total_rss_kib()), o.hidden_wait_secs,
                ratio(later.total_rss_kib(), idle.total_rss_kib()), (later.total_rss_kib() - idle.total_rss_kib()) / 1024.0);
    std::printf("(thr: the program's own threads; thr*: with its children's; RSS counts shared pages in each process)\n");
    return 0;
}
