// Real database files in a fresh temporary folder for each test.
#pragma once

#include <filesystem>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "db/connection.hpp"
#include "db/database.hpp"

namespace quilta::db::testing {

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "quilta-db-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// Short durations so nothing in a test waits for the real intervals.
inline PoolConfig fast_config() {
    PoolConfig c;
    c.connection_timeout = std::chrono::milliseconds(2000);
    c.retry_delay = std::chrono::milliseconds(5);
    c.maintenance_interval = std::chrono::hours(1);  // tests call run_maintenance() themselves
    c.busy_timeout_ms = 200;
    return c;
}

// A fully migrated database with one connection taken.
class DbTest : public ::testing::Test {
protected:
    // A fixture may change it in its constructor, before SetUp opens the database.
    PoolConfig pool_config_ = fast_config();
    void SetUp() override {
        auto pool = init_database(dir.path / "sync_v1.db", pool_config_);
        ASSERT_TRUE(pool) << pool.error().message;
        pool_.emplace(std::move(*pool));
        auto c = pool_->get();
        ASSERT_TRUE(c) << c.error().message;
        conn_.emplace(std::move(*c));
    }
    void TearDown() override {
        conn_.reset();
        pool_.reset();
    }
    DbConnection& conn() { return *conn_; }
    DbPool& pool() { return *pool_; }
    void exec(const std::string& sql) {
        auto ok = conn().exec(sql);
        ASSERT_TRUE(ok) << sql << ": " << ok.error().message;
    }
    long long scalar(const std::string& sql) {
        SQLite::Statement q(conn().db(), sql);
        EXPECT_TRUE(q.executeStep()) << sql;
        return q.getColumn(0).getInt64();
    }
    std::string text(const std::string& sql) {
        SQLite::Statement q(conn().db(), sql);
        EXPECT_TRUE(q.executeStep()) << sql;
        return q.getColumn(0).isNull() ? "<null>" : q.getColumn(0).getString();
    }

    TempDir dir;
    std::optional<DbPool> pool_;
    std::optional<DbConnection> conn_;
};

}  // namespace quilta::db::testing
