// A disk that fills up under the database: while full, every write SQLite makes to a database,
// its journal or its write-ahead log fails with SQLITE_FULL ("database or disk is full"), on
// every connection at once; reads go on. Installed as the default VFS, passing everything
// through to the one it wraps, for the connections opened after install().
#pragma once

namespace quilta::upload::testing {

struct FullDisk {
    static void install();
    static void set_full(bool full);
};

}  // namespace quilta::upload::testing
