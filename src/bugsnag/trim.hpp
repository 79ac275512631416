// The two services every report builder uses: the newest lines of the daily log files (read from
// the end of each file only), and the size budget that brings a finished payload under the
// service's limit by shortening its long diagnostic lists from their older end.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bugsnag/payload.hpp"

namespace quilta::bugsnag {

inline constexpr std::size_t kLogLineLimit = 1000;
inline constexpr std::string_view kNoiseLine = "Events search raw response (no events)";
inline constexpr std::size_t kLogWindowBytesPerLine = 512;
inline constexpr std::size_t kLogWindowExtraBytes = 5120;
inline constexpr std::size_t kLogWindowMaxBytes = 8'388'607;
inline constexpr std::size_t kLogReadBuffer = 8192;

inline constexpr std::size_t kTrimBudget = 948'976;  // 1024 bytes below the limit
inline constexpr std::size_t kLongTextLimit = 2000;
inline constexpr std::string_view kTruncatedMark = "\xE2\x80\xA6[truncated]";  // "…[truncated]"
inline constexpr std::string_view kTrimNote =
    "Sections listed here were shortened to fit the Bugsnag payload limit. 'covers' is the time range actually "
    "retained \xE2\x80\x94 data outside it was dropped by the trimmer, not absent from the device.";

// The newest lines (at most 1000, oldest first) of the files "quilta.*.log" in `log_dir`, newest
// day first, the home folder in them written "~" (it names the local account). Never fails: what
// cannot be read adds nothing. `bytes_read`, when given, counts the bytes taken from the files.
std::vector<std::string> collect_recent_log_lines(const std::filesystem::path& log_dir,
                                                  std::size_t* bytes_read = nullptr);

Json log_lines_to_json(const std::vector<std::string>& lines);

// `line` with each path that starts at the folder `home` written from "~" on; "/home/ada" stays
// in "/home/adam" and "/srv/home/ada". A root or relative `home` changes nothing.
std::string home_as_tilde(std::string line, std::string_view home);

// One list the budget may shorten, in the order they are tried.
struct TrimSection {
    std::string_view tab;
    std::optional<std::string_view> key;  // none: the tab itself is the list
    std::size_t first_pass_minimum;
    std::optional<std::string_view> time_field;
    bool newest_first;  // the list's head is kept (else its tail)
    std::string_view summary_name;
};
extern const TrimSection kTrimSections[4];

// Leaves a payload of at most 950000 bytes exactly as it is; otherwise shortens lists to the
// budget (recording them in a "trimSummary" tab), then long back traces, then long messages.
void trim_report_payload(Payload& payload);

// The text cut to its first 2000 bytes (at a character boundary) plus "…[truncated]".
std::string truncate_long_text(std::string_view text);

}  // namespace quilta::bugsnag
