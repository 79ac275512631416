/*
 * Gathers recent log lines for a report and cuts an oversized payload down. For the logs, files
 * are picked by name, the end of each is read in growing windows until enough lines are there, and
 * the results are joined oldest first with the home folder masked. For the budget, the payload is
 * measured by serializing it, and list entries are dropped in two passes over kTrimSections with a
 * new measurement after each cut. Only when that is not enough are long back traces, and then long
 * messages, truncated. The list lengths noted before the first cut are what the summary is later
 * worked out from.
 */
#include "bugsnag/trim.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "base/paths.hpp"
#include "bugsnag/outbox.hpp"
#include "json/messages.hpp"
#include "json/utf8.hpp"

namespace quilta::bugsnag {

// Within a pass, row order is the order in which lists give way: both histories come before the
// log lines. The tab and key must match what the report builders put into meta_data, as
// build_user_report does with "logs" and "recentLines". After a rename on one side find_list
// returns null and the list silently keeps its full length.
const TrimSection kTrimSections[4] = {
    {"transferHistory", std::nullopt, 200, "createdAt", true, "transferHistory"},
    {"fileHistory", "entries", 100, "created", true, "fileHistory.entries"},
    {"finderExtensionLogs", "recentLines", 150, std::nullopt, false, "finderExtensionLogs.recentLines"},
    {"logs", "recentLines", 300, std::nullopt, false, "logs.recentLines"},
};

namespace {

namespace fs = std::filesystem;

// A plain "quilta.log" passes too, since the prefix and the suffix may share the dot.
bool is_log_file_name(const std::string& name) {
    return json::is_valid_utf8(name) && name.starts_with("quilta.") && name.ends_with(".log");
}

// Closes the descriptor on every return path of tail_of_file. Copying is deleted because two
// handles would close the same number twice. A failed open leaves fd() negative, which the caller
// has to test.
class FileHandle {
public:
    explicit FileHandle(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~FileHandle() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// The lines from `start` to the end of the file, without their line ends and without noise lines.
// With `skip_partial`, the bytes up to the first line end are passed over unread as text (a window
// that starts inside a character must not cost the whole file). Reading ends at the first line
// that is not UTF-8 or at a read error, keeping what was read.
std::vector<std::string> read_lines_from(int fd, std::uint64_t start, bool skip_partial, std::size_t& bytes_read) {
    std::vector<std::string> lines;
    if (::lseek(fd, static_cast<off_t>(start), SEEK_SET) < 0) return lines;
    std::string buffer(kLogReadBuffer, '\0');
    std::string line;
    bool skipping = skip_partial;
    bool stopped = false;
    // The UTF-8 test waits for the whole line, because a character may be split between two reads
    // and is complete only once both pieces are in `line`.
    auto finish_line = [&]() {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!json::is_valid_utf8(line)) {
            stopped = true;
            return;
        }
        // Noise is dropped before lines are counted, so it uses up none of the number the caller
        // asked for.
        if (line.find(kNoiseLine) == std::string::npos) lines.push_back(std::move(line));
        line.clear();
    };
    while (!stopped) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        // End of file and a read error both leave the loop here; an unfinished line gathered so
        // far is still handed over below.
        if (n <= 0) break;
        bytes_read += static_cast<std::size_t>(n);
        std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
        while (!chunk.empty() && !stopped) {
            const auto nl = chunk.find('\n');
            if (skipping) {
                if (nl == std::string_view::npos) {
                    chunk = {};
                    break;
                }
                skipping = false;
                chunk.remove_prefix(nl + 1);
                continue;
            }
            if (nl == std::string_view::npos) {
                line.append(chunk);
                chunk = {};
            } else {
                line.append(chunk.substr(0, nl));
                chunk.remove_prefix(nl + 1);
                finish_line();
            }
        }
    }
    // A last line still being written is taken as it is.
    if (!stopped && !skipping && !line.empty()) finish_line();
    return lines;
}

// The first window is 512 bytes per wanted line plus 5120, so 517120 bytes for 1000 lines. While
// it holds too few lines it is doubled and read again from an earlier start, until it covers the
// file or has passed kLogWindowMaxBytes; for 1000 lines the last possible window is 16547840
// bytes. Repeated reads count again in `bytes_read`.
std::vector<std::string> tail_of_file(const fs::path& path, std::size_t wanted, std::size_t& bytes_read) {
    FileHandle file(path);
    if (file.fd() < 0) return {};
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0) return {};
    const auto length = static_cast<std::uint64_t>(st.st_size);
    if (length == 0) return {};
    std::uint64_t window = static_cast<std::uint64_t>(wanted) * kLogWindowBytesPerLine + kLogWindowExtraBytes;
    for (;;) {
        // A window that covers the file starts at 0, where the first line is complete and must not
        // be skipped. The test also keeps the unsigned `length - window` from wrapping.
        const bool whole = window >= length;
        const std::uint64_t start = whole ? 0 : length - window;
        auto lines = read_lines_from(file.fd(), start, !whole, bytes_read);
        if (window > kLogWindowMaxBytes || whole || lines.size() >= wanted) {
            if (lines.size() > wanted) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(wanted));
            return lines;
        }
        window *= 2;
    }
}

Json* find_list(Event& event, const TrimSection& section) {
    if (!event.meta_data.is_object()) return nullptr;
    auto tab = event.meta_data.find(std::string(section.tab));
    if (tab == event.meta_data.end()) return nullptr;
    if (!section.key) return &*tab;
    if (!tab->is_object()) return nullptr;
    auto list = tab->find(std::string(*section.key));
    return list == tab->end() ? nullptr : &*list;
}

std::size_t measure(const Payload& payload) { return serialize(payload).size(); }

// Expects a list shorter than `before`, or the unsigned subtraction would wrap;
// trim_report_payload passes no other. The range comes from comparing the time texts as strings,
// which follows time only while they share one format. A list without usable times, such as an
// emptied one, gets no "covers".
Json summary_entry(const Json& list, std::size_t before, const TrimSection& section) {
    Json entry = Json::object();
    entry["kept"] = list.size();
    entry["dropped"] = before - list.size();
    if (section.time_field) {
        std::optional<std::string> lo, hi;
        for (const auto& element : list) {
            if (!element.is_object()) continue;
            auto t = element.find(std::string(*section.time_field));
            if (t == element.end() || !t->is_string()) continue;
            const auto& text = t->get_ref<const std::string&>();
            if (!lo || text < *lo) lo = text;
            if (!hi || text > *hi) hi = text;
        }
        if (lo) entry["covers"] = *lo + ".." + *hi;
    }
    return entry;
}

}  // namespace

// With the home folder "/home/ada", or "/home/ada/", the line "/home/ada/x:/home/ada" becomes
// "~/x:~", while "/home/ada-old" stays as it is.
std::string home_as_tilde(std::string line, std::string_view home) {
    while (home.size() > 1 && home.back() == '/') home.remove_suffix(1);
    if (home.size() < 2 || home.front() != '/') return line;
    // A path's characters: what stands next to the home folder and continues a name or a path.
    auto continues = [](char c) {
        // The cast is needed because isalnum is undefined for negative char values. Bytes from
        // 0x80 up belong to non-ASCII characters and count as part of a name.
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-' || c == '/' ||
               static_cast<unsigned char>(c) >= 0x80;
    };
    for (std::size_t at = line.find(home); at != std::string::npos; at = line.find(home, at + 1)) {
        const std::size_t end = at + home.size();
        // A slash behind the folder only starts the path below it, but a slash in front makes the
        // match part of something longer.
        if ((at > 0 && continues(line[at - 1])) || (end < line.size() && line[end] != '/' && continues(line[end]))) continue;
        line.replace(at, home.size(), "~");
    }
    return line;
}

std::vector<std::string> collect_recent_log_lines(const fs::path& log_dir, std::size_t* bytes_read) {
    std::size_t read_total = 0;
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(log_dir, ec);
    if (ec) return {};
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // A listing that fails midway still delivers the names found before the failure.
        if (ec) break;
        std::string name = it->path().filename().native();
        if (is_log_file_name(name)) names.push_back(std::move(name));
    }
    // Descending name order stands in for "newest first", so the part of the name after "quilta."
    // has to sort by time.
    std::sort(names.begin(), names.end(), std::greater<>());
    // Newest file first; each file's lines go in front of those of newer files.
    std::vector<std::vector<std::string>> per_file;
    std::size_t collected = 0;
    for (const auto& name : names) {
        if (collected >= kLogLineLimit) break;
        // Older files are asked only for what is still lacking: 600 lines from the newest leave
        // 400 for the next.
        auto lines = tail_of_file(log_dir / name, kLogLineLimit - collected, read_total);
        collected += lines.size();
        per_file.push_back(std::move(lines));
    }
    std::vector<std::string> out;
    out.reserve(collected);
    const auto home = base::home_directory();
    for (auto file = per_file.rbegin(); file != per_file.rend(); ++file)
        for (auto& line : *file) out.push_back(home ? home_as_tilde(std::move(line), home->native()) : std::move(line));
    if (bytes_read) *bytes_read = read_total;
    return out;
}

Json log_lines_to_json(const std::vector<std::string>& lines) {
    Json out = Json::array();
    for (const auto& line : lines) out.push_back(line);
    return out;
}

// The mark comes on top of the limit, so a cut text can reach 2014 bytes.
std::string truncate_long_text(std::string_view text) {
    if (text.size() <= kLongTextLimit) return std::string(text);
    std::string out(json::utf8_prefix(text, kLongTextLimit));
    out.append(kTruncatedMark);
    return out;
}

void trim_report_payload(Payload& payload) {
    std::size_t size = measure(payload);
    if (size <= kReportSizeLimit) return;

    constexpr std::size_t kRows = std::size(kTrimSections);
    // Lengths before any cut, by event and row. A missing list or one that is not an array counts
    // as 0 and so never appears in the summary.
    std::vector<std::array<std::size_t, kRows>> noted(payload.events.size());
    for (std::size_t e = 0; e < payload.events.size(); ++e)
        for (std::size_t r = 0; r < kRows; ++r) {
            const Json* list = find_list(payload.events[e], kTrimSections[r]);
            noted[e][r] = list && list->is_array() ? list->size() : 0;
        }

    // The first pass leaves each list its minimum, so that all of them keep some recent entries if
    // possible. The second may empty them, again in row order.
    for (int pass = 0; pass < 2 && size > kTrimBudget; ++pass) {
        for (std::size_t r = 0; r < kRows && size > kTrimBudget; ++r) {
            const TrimSection& section = kTrimSections[r];
            const std::size_t minimum = pass == 0 ? section.first_pass_minimum : 0;
            for (auto& event : payload.events) {
                while (size > kTrimBudget) {
                    Json* list = find_list(event, section);
                    if (!list || !list->is_array() || list->size() <= minimum) break;
                    std::size_t total = 0;
                    for (const auto& element : *list) total += json::write_compact_lossy(element).size() + 1;
                    const std::size_t count = list->size();
                    const std::size_t average = std::max<std::size_t>(1, total / count);
                    const std::size_t excess = size - kTrimBudget;
                    // Rounded up: 400 elements of 80000 bytes in all average 200, so an excess of
                    // 10100 bytes asks for 51. The clamp keeps the list at its minimum or above;
                    // `count` is greater than `minimum` here, so its bounds are in order and the
                    // division by `count` is defined.
                    std::size_t remove = excess / average + (excess % average != 0 ? 1 : 0);
                    remove = std::clamp<std::size_t>(remove, 1, count - minimum);
                    auto& items = list->get_ref<Json::array_t&>();
                    // Both branches drop the oldest entries; they differ only in which end of the
                    // list holds them.
                    if (section.newest_first) items.erase(items.end() - static_cast<std::ptrdiff_t>(remove), items.end());
                    else items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(remove));
                    // The average was an estimate, so the real size decides whether another round
                    // follows.
                    size = measure(payload);
                }
                if (size <= kTrimBudget) break;
            }
        }
    }

    for (std::size_t e = 0; e < payload.events.size(); ++e) {
        Event& event = payload.events[e];
        Json sections = Json::object();
        for (std::size_t r = 0; r < kRows; ++r) {
            const Json* list = find_list(event, kTrimSections[r]);
            if (!list || !list->is_array() || list->size() >= noted[e][r]) continue;
            sections[std::string(kTrimSections[r].summary_name)] = summary_entry(*list, noted[e][r], kTrimSections[r]);
        }
        if (sections.empty() || !event.meta_data.is_object()) continue;
        // "payloadBytes" is the size after the cuts but before this tab is added; the budget lies
        // below the limit to leave room for it.
        event.meta_data["trimSummary"] = Json{{"note", kTrimNote},
                                              {"payloadBytes", size},
                                              {"limitBytes", kReportSizeLimit},
                                              {"sections", std::move(sections)}};
    }

    if (size <= kReportSizeLimit) return;
    // Back traces are cut one event at a time, stopping as soon as the payload fits.
    for (auto& event : payload.events) {
        if (!event.meta_data.is_object()) continue;
        auto panic = event.meta_data.find("panic");
        if (panic == event.meta_data.end() || !panic->is_object()) continue;
        auto backtrace = panic->find("backtrace");
        if (backtrace == panic->end() || !backtrace->is_string()) continue;
        const auto& text = backtrace->get_ref<const std::string&>();
        if (text.size() <= kLongTextLimit) continue;
        *backtrace = truncate_long_text(text);
        size = measure(payload);
        if (size <= kReportSizeLimit) return;
    }
    // Unlike the steps above, this one does not measure in between: every message over the limit
    // is cut.
    for (auto& event : payload.events)
        for (auto& exception : event.exceptions)
            if (exception.message.size() > kLongTextLimit) exception.message = truncate_long_text(exception.message);
}

}  // namespace quilta::bugsnag
