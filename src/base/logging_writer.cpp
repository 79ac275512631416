/*
 * Appends log lines to one file per UTC day from a background thread, so that emitting threads do
 * not wait for the disk. enqueue puts a line in a bounded queue under the mutex; the worker swaps
 * the whole queue out, writes it unlocked, then raises the count that flush waits on. The
 * descriptor and current day need no lock, because after construction the worker alone uses them
 * until the destructor has joined it.
 */
#include "base/logging_writer.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/private_files.hpp"

namespace quilta::base {

namespace {

// Days since 1970-01-01, rounded down, so the file changes at midnight UTC and not local midnight.
std::int64_t utc_day(std::chrono::system_clock::time_point at) {
    return std::chrono::floor<std::chrono::days>(at).time_since_epoch().count();
}

std::string file_name_for_day(std::int64_t day) {
    const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{day}}};
    return fmt::format("quilta.{:04}-{:02}-{:02}.log", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                       static_cast<unsigned>(ymd.day()));
}

int open_append(const std::filesystem::path& file) {
    return open_private_file(file, O_APPEND);
}

// A write may take only part of the text: if 4 of 10 bytes go out, the loop continues with the
// other 6.
void write_ignoring_errors(int fd, const std::string& text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0 && fd >= 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a full or failing disk loses these lines; the log cannot report itself
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace

std::string log_file_name(std::chrono::system_clock::time_point at) { return file_name_for_day(utc_day(at)); }

Result<std::unique_ptr<DailyFileWriter>> DailyFileWriter::open(std::filesystem::path dir,
                                                              std::chrono::system_clock::time_point now,
                                                              LogWriterOptions options) {
    const auto day = utc_day(now);
    int fd = open_append(dir / file_name_for_day(day));
    if (fd < 0) return fail(std::strerror(errno));
    return std::unique_ptr<DailyFileWriter>(new DailyFileWriter(std::move(dir), fd, day, options));
}

DailyFileWriter::DailyFileWriter(std::filesystem::path dir, int fd, std::int64_t day, LogWriterOptions options)
    : dir_(std::move(dir)), capacity_(options.queue_capacity), fd_(fd), day_(day), paused_(options.start_paused) {
    // Started in the body, once the members the worker reads are initialised.
    worker_ = std::thread([this] { run(); });
    pthread_setname_np(worker_.native_handle(), "log-writer");
}

DailyFileWriter::~DailyFileWriter() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        paused_ = false;
    }
    wake_.notify_all();
    worker_.join();
    if (fd_ >= 0) ::close(fd_);
}

bool DailyFileWriter::enqueue(std::chrono::system_clock::time_point at, std::string line) {
    {
        std::lock_guard lock(mutex_);
        if (queue_.size() >= capacity_) {
            ++dropped_;
            return false;
        }
        queue_.push_back(Item{at, std::move(line)});
        ++accepted_;
    }
    wake_.notify_one();
    return true;
}

// Waits for the lines accepted up to this call: with 10 accepted and 7 done it waits for 10,
// whatever is added meanwhile. While the writer is paused, queued lines make it time out and
// return false.
bool DailyFileWriter::flush(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    const auto target = accepted_;
    return written_.wait_for(lock, bound, [&] { return done_ >= target; });
}

void DailyFileWriter::resume() {
    {
        std::lock_guard lock(mutex_);
        paused_ = false;
    }
    wake_.notify_all();
}

std::uint64_t DailyFileWriter::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

void DailyFileWriter::run() {
    std::deque<Item> batch;
    while (true) {
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || (!paused_ && !queue_.empty()); });
            // Without stopping_, the wait ends only on a non-empty queue. On stopping, a queue
            // with lines is still written first.
            if (queue_.empty()) return;  // stopping, all written
            batch.swap(queue_);
        }
        const auto taken = batch.size();
        write_batch(batch);
        // Emptied before the next swap, which would otherwise put written lines back in the queue.
        batch.clear();
        {
            std::lock_guard lock(mutex_);
            done_ += taken;
        }
        written_.notify_all();
    }
}

void DailyFileWriter::write_batch(std::deque<Item>& batch) {
    std::string pending;
    for (auto& item : batch) {
        const auto day = utc_day(item.at);
        // Lines gathered for the old day go out before the switch: days 10, 10, 11 give one write
        // to each file. If the switch fails, day_ is unchanged and the next line of the new day
        // tries again.
        if (day != day_) {
            write_ignoring_errors(fd_, pending);
            pending.clear();
            switch_to(day);
        }
        pending += item.line;
        pending += '\n';
    }
    write_ignoring_errors(fd_, pending);
}

bool DailyFileWriter::switch_to(std::int64_t day) {
    int fd = open_append(dir_ / file_name_for_day(day));
    if (fd < 0) return false;  // keep writing to the old file rather than losing lines
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    day_ = day;
    return true;
}

}  // namespace quilta::base
