// The whole pipeline against the fake service: storage endpoints whose addfile and update/ take
// the bytes the upload sessions assembled, the real cleanup, and recorded neighbour services.
#pragma once

#include <fstream>
#include <sstream>

#include "tests/support/fake_service/handlers_storage.hpp"
#include "tests/upload/service_fixture.hpp"
#include "upload/finalize.hpp"
#include "upload/scheduler.hpp"

namespace quilta::upload::testing {

class PipelineTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        storage = fake::install_storage_handlers(*fake);
        {
            std::lock_guard lock(storage->mutex);
            storage->container("workspace", "W1");
        }
        fake::place_completed_uploads_in(*uploads, storage);
        processor.cleanup = cleanup_upload_job;
        auto& services = processor.app.services;
        services.notify_full_resync = [this] { ++resyncs; };
        services.complete_placeholder = [this](std::string id, CompletionKind kind) {
            std::lock_guard lock(events_mutex);
            completions.emplace_back(std::move(id), kind);
        };
        services.enqueue_delete = [](db::DbConnection& c, std::string_view type, std::string_view container,
                                     std::string_view kind, std::string_view node) -> VoidResult {
            SQLite::Statement q(c.db(), "INSERT INTO settings (key, value) VALUES (?, ?)");
            q.bind(1, "deleted:" + std::string(node));
            q.bind(2, std::string(type) + "/" + std::string(container) + "/" + std::string(kind));
            q.exec();
            return {};
        };
    }

    // The files of a container at the fake, by name -> content.
    std::map<std::string, std::string> remote_files(const std::string& word = "workspace", const std::string& id = "W1") {
        std::map<std::string, std::string> out;
        std::lock_guard lock(storage->mutex);
        for (const auto& [nid, n] : storage->container(word, id).nodes)
            if (n.type == "file") out[n.name] = n.content.value_or("<generated>");
        return out;
    }
    std::uint64_t completes() {
        std::lock_guard lock(uploads->mutex);
        return uploads->complete_requests;
    }
    // Drives the job as a dispatch would, to the driver's end.
    void drive(std::int32_t id, rt::CancellationToken token = {}) {
        ASSERT_TRUE(processor.claims->insert(id));
        auto j = job(id);
        const std::string name = j.file_name;
        rt::block_on(upload_job_run(processor, UploadClaim(processor.claims, id), token, std::move(j), name));
        EXPECT_FALSE(processor.claims->contains(id));
    }
    // A new local file "report.bin" (temporary id temp_7) staged and queued at the root of W1.
    std::int32_t new_file_job(const std::string& content) {
        const auto path = staged("temp_7.tmp", content);
        add_file_row(conn().db(), "workspace_files", "temp_7", std::nullopt);
        exec("UPDATE workspace_files SET workspace_id = 'W1', name = 'report.bin'");
        const auto id = job_row(R"({"AddToWorkspace":{"workspace_id":"W1","parent_folder_id":"root"}})", path, R"("Pending")");
        exec("UPDATE upload_jobs SET file_name = 'report.bin' WHERE id = " + std::to_string(id));
        return id;
    }

    std::shared_ptr<fake::StorageEndpoints> storage;
    int resyncs = 0;
    std::vector<std::pair<std::string, CompletionKind>> completions;
};

}  // namespace quilta::upload::testing
