// The provider's callback bodies connected to a harness root, with a real migrated database in
// the application state, so each test drives a callback the way a program's file operation would.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "cloud_filter/provider_state.hpp"
#include "platform/cloudfiles/cfapi.hpp"
#include "skyvane/binding.hpp"
#include "skyvane/errors.hpp"
#include "state/app_state.hpp"
#include "tests/cloud_filter_ops/ops_fixture.hpp"

namespace quilta::cloud_filter::testing {

inline cf::NtStatus status_of(skyvane::CallbackFailure f) { return skyvane::callback_failure_status(f); }

// A derived test calls connect_with once its rows and bodies are ready, then works through the
// front and reads the layer's recorder. The connection, the provider state and the log capture
// belong to the one test that made them.
class CallbacksTest : public OpsTest {
protected:
    // The base must run first, because it provides the pool that is dereferenced here.
    void SetUp() override {
        OpsTest::SetUp();
        app_state = std::make_shared<state::AppState>();
        app_state->set_db_pool(*pool);
    }
    // Disconnects first, then waits for the front to go idle, and only then lets the base take
    // down what both use. A key of 0 means no connection, so a test that never connected, or whose
    // connect failed, skips the first step.
    void TearDown() override {
        if (key) {
            layer->disconnect(key);
            key = 0;
        }
        if (front) front->wait_idle();
        OpsTest::TearDown();
    }

    // Connects the given bodies to the harness root.
    void connect_with(std::shared_ptr<ProviderOperations> ops) {
        // Replaces state_ptr, and below it the key. A test that is already connected must
        // disconnect the old key first, or TearDown would no longer know of it.
        state_ptr = std::make_shared<ProviderState>(ProviderApp{app_state, nullptr}, std::move(ops));
        auto k = cf::CfConnectSyncRoot(root.string(), skyvane::make_callback_table(),
                                       skyvane::callback_context(state_ptr), 6);
        // A failed assertion returns from this helper only: the key stays unchanged and the
        // calling test runs on.
        ASSERT_TRUE(k) << k.error().text();
        key = *k;
    }

    std::vector<cf::ExecuteRecord> transfers() { return layer->recorder().executes_of(cf::OperationType::TransferPlaceholders); }
    // Names of every record transferred, in order.
    std::vector<std::string> listed_names() {
        // Flattens the records: transfers of {a, b} and then {c} give a, b, c. A name sent twice
        // appears twice.
        std::vector<std::string> out;
        for (const auto& t : transfers()) out.insert(out.end(), t.names.begin(), t.names.end());
        return out;
    }

    void share_folder(const std::string& id, const std::string& share, const std::string& parent, const std::string& name) {
        sql(fmt::format("INSERT INTO share_folders (folder_id, share_id, refreshed, name, parent, version, created, "
                        "modified, restricted, dmca, locked) VALUES ({}, {}, 'r', {}, {}, 'v', "
                        "'2026-01-02T03:04:05Z', '2026-02-03T04:05:06Z', 0, 0, 0)",
                        q(id), q(share), q(name), q(parent)));
    }
    void share_file(const std::string& id, const std::string& share, const std::string& parent, const std::string& name,
                    std::int64_t size, const std::string& node_type = "file") {
        sql(fmt::format("INSERT INTO share_files (file_id, share_id, refreshed, name, parent, version, created, "
                        "modified, size, hash, hash_algo, mimetype, mimecategory, restricted, dmca, locked, node_type) "
                        "VALUES ({}, {}, 'r', {}, {}, 'v', 'c', 'm', {}, 'h', 'md5', 'text/plain', 'text', 0, 0, 0, {})",
                        q(id), q(share), q(name), q(parent), size, q(node_type)));
    }
    // The job always concerns a folder node. The status defaults to "active"; pass another one to
    // test a job that is over or waiting.
    void mutation(const std::string& container_type, const std::string& container_id, const std::string& node_id,
                  const std::string& payload, const std::string& status = "active") {
        sql(fmt::format("INSERT INTO mutation_jobs (mutation_type, container_type, container_id, node_type, node_id, "
                        "payload_json, status_category, created_at, updated_at) VALUES ('x', {}, {}, 'folder', {}, {}, "
                        "{}, 't', 't')",
                        q(container_type), q(container_id), q(node_id), q(payload), q(status)));
    }

    std::shared_ptr<state::AppState> app_state;
    std::shared_ptr<ProviderState> state_ptr;
    // As a member it exists before SetUp runs and lasts until after TearDown, so messages from
    // connecting can be checked too.
    log::Capture capture;
};

}  // namespace quilta::cloud_filter::testing
