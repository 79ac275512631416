// The log file writer: one worker thread takes formatted lines from a bounded queue and appends
// them to the file of their UTC day ("quilta.YYYY-MM-DD.log"), switching files at the first line
// after UTC midnight. Emitting threads never wait for the disk: a full queue drops the line.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "runtime/error.hpp"

namespace quilta::base {

inline constexpr std::size_t kLogQueueCapacity = 128'000;

// "quilta.2026-12-13.log" for any instant of 13 December 2026, UTC.
std::string log_file_name(std::chrono::system_clock::time_point at);

struct LogWriterOptions {
    std::size_t queue_capacity = kLogQueueCapacity;
    bool start_paused = false;  // tests fill the queue before the worker may take from it
};

class DailyFileWriter {
public:
    // Opens (creating when missing) the file of `now`'s UTC day in `dir` and starts the worker.
    static Result<std::unique_ptr<DailyFileWriter>> open(std::filesystem::path dir,
                                                         std::chrono::system_clock::time_point now,
                                                         LogWriterOptions options = {});
    ~DailyFileWriter();  // writes what is queued, then stops the worker
    DailyFileWriter(const DailyFileWriter&) = delete;
    DailyFileWriter& operator=(const DailyFileWriter&) = delete;

    // Queues one line (no line feed) stamped `at`; false when the queue is full and it was dropped.
    bool enqueue(std::chrono::system_clock::time_point at, std::string line);

    // Waits until every line queued before the call is written, at most `bound`; true when it was.
    bool flush(std::chrono::milliseconds bound);

    void resume();  // lets a paused worker run
    std::uint64_t dropped() const;

private:
    struct Item {
        std::chrono::system_clock::time_point at;
        std::string line;
    };
    DailyFileWriter(std::filesystem::path dir, int fd, std::int64_t day, LogWriterOptions options);
    void run();
    void write_batch(std::deque<Item>& batch);
    bool switch_to(std::int64_t day);

    const std::filesystem::path dir_;
    const std::size_t capacity_;
    int fd_;            // worker thread only (after construction)
    std::int64_t day_;  // UTC days since the epoch of the open file

    mutable std::mutex mutex_;
    std::condition_variable wake_;     // the worker waits for lines
    std::condition_variable written_;  // flushes wait for progress
    std::deque<Item> queue_;
    bool paused_;
    bool stopping_ = false;
    std::uint64_t accepted_ = 0;  // lines ever queued
    std::uint64_t done_ = 0;      // lines taken and written (or failed to write)
    std::uint64_t dropped_ = 0;
    std::thread worker_;
};

}  // namespace quilta::base
