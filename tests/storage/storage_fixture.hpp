// Downloads against the fake service's storage endpoints, into a fresh cache folder, on a clock
// that moves only when the test advances it, with a scripted login session.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "quilta/storage/stream_download.hpp"
#include "tests/api/api_test_support.hpp"
#include "tests/support/fake_service/handlers_storage.hpp"

namespace quilta::storage::testing {

namespace fs = std::filesystem;

// The session is scripted through token, refresh_outcome and token_after_refresh, while refreshes
// and refused_tokens record what the download did with it. A test may change these between
// downloads; each test gets a new fixture with the defaults.
class StorageFixture : public api::testing::ApiFixture {
protected:
    void SetUp() override {
        install_with(step);
        storage = fake::install_storage_handlers(*fake);
        // The random suffix keeps test processes that run at the same time out of each other's
        // folders.
        dir = fs::temp_directory_path() / ("quilta-storage-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir);
    }
    void TearDown() override {
        // Held answers are let go first, so no request is left waiting while the folder and the
        // service are taken down.
        fake->release_held(true);
        std::error_code ec;
        // This overload reports through ec and does not throw, so a failed removal cannot fail the
        // test.
        fs::remove_all(dir, ec);
        ApiFixture::TearDown();
    }

    // A file of the workspace W1 (generated content unless `content` is given).
    void add_file(const std::string& id, std::uint64_t size, const std::string& hash,
                  std::optional<std::string> content = std::nullopt, const std::string& name = "report.bin") {
        std::lock_guard lock(storage->mutex);
        storage->add_file("workspace", "W1", "root", id, name, size, hash, std::move(content));
    }
    static std::string read_path(const std::string& id) { return "v1.0/workspace/W1/storage/" + id + "/read"; }

    // Size and hash are what the caller has on record. They are not looked up in the storage, so a
    // test can make the two disagree.
    DownloadRequest request(const std::string& id, std::uint64_t size, const std::string& hash,
                            const std::string& name = "report.bin") {
        return DownloadRequest{WorkspaceFile{"W1", id}, hash, name, size};
    }

    DownloadAuth auth() {
        // The token is read at each call, so a refresh is seen by the next read.
        return DownloadAuth{[this] { return token; }, [this](std::string rejected) { return refresh(this, std::move(rejected)); }};
    }
    // A static function with parameters, because a coroutine copies those into its frame, while
    // the captures of a lambda live only as long as the lambda object.
    static rt::Task<RefreshOutcome> refresh(StorageFixture* self, std::string rejected) {
        ++self->refreshes;
        self->refused_tokens.push_back(std::move(rejected));
        // Only a successful refresh changes the token, and the new one may equal the old if a test
        // asks for that.
        if (self->refresh_outcome == RefreshOutcome::Refreshed) self->token = self->token_after_refresh;
        co_return self->refresh_outcome;
    }

    tl::expected<fs::path, DownloadError> download(DownloadRequest r, ChunkSink sink = {}, ProgressCallback progress = {}) {
        return run(stream_download(auth(), std::move(r), dir, std::move(sink), std::move(progress), &cache));
    }

    // The Range of each read of `id`, of those made with `bearer` when given.
    std::vector<std::string> ranges_sent(const std::string& id, std::optional<std::string> bearer = std::nullopt) const {
        std::vector<std::string> out;
        // A read sent without a Range header is listed as "-", so it still counts.
        for (const auto& r : fake->requests_to(read_path(id)))
            if (!bearer || r.bearer() == bearer) out.push_back(r.header("range").value_or("-"));
        return out;
    }

    static std::string slurp(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static void write_file(const fs::path& p, const std::string& bytes) {
        std::ofstream out(p, std::ios::binary);
        out << bytes;
    }

    std::shared_ptr<api::testing::StepClock> step = std::make_shared<api::testing::StepClock>();
    std::shared_ptr<fake::StorageEndpoints> storage;
    fs::path dir;
    DownloadCacheState cache;
    // No value means nobody is logged in.
    std::optional<std::string> token = "tok";
    std::string token_after_refresh = "new";
    std::vector<std::string> refused_tokens;  // what each refresh was given
    RefreshOutcome refresh_outcome = RefreshOutcome::Refreshed;
    int refreshes = 0;
};

}  // namespace quilta::storage::testing
