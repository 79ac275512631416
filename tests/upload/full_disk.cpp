/*
 * Puts a shim between SQLite and its default VFS so that a test can make writes fail at will.
 * install() copies the default VFS, swaps in its own open and registers the copy as the new
 * default. Opening a file then builds a ShimFile, whose method table sends each call on to the
 * wrapped file. shim_write alone looks first at g_full, the flag that set_full flips for the whole
 * process.
 */
#include "tests/upload/full_disk.hpp"

#include <sqlite3.h>

#include <atomic>
#include <mutex>

namespace quilta::upload::testing {
namespace {

std::atomic<bool> g_full{false};
sqlite3_vfs* g_real = nullptr;
sqlite3_vfs g_shim;
sqlite3_io_methods g_methods;

// The wrapper's file: the wrapped VFS's own file follows it in the same allocation.
struct ShimFile {
    // Must stay the first member: SQLite holds only a sqlite3_file pointer, and real_of casts it
    // back to ShimFile.
    sqlite3_file base;
    sqlite3_file* real;
};

sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<ShimFile*>(f)->real; }
const sqlite3_io_methods& m(sqlite3_file* f) { return *real_of(f)->pMethods; }

int shim_close(sqlite3_file* f) { return m(f).xClose(real_of(f)); }
int shim_read(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) { return m(f).xRead(real_of(f), buf, n, off); }
int shim_write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
    // Checked before forwarding, so a refused write leaves the wrapped file as it was.
    if (g_full.load()) return SQLITE_FULL;
    return m(f).xWrite(real_of(f), buf, n, off);
}
int shim_truncate(sqlite3_file* f, sqlite3_int64 size) { return m(f).xTruncate(real_of(f), size); }
int shim_sync(sqlite3_file* f, int flags) { return m(f).xSync(real_of(f), flags); }
int shim_size(sqlite3_file* f, sqlite3_int64* size) { return m(f).xFileSize(real_of(f), size); }
int shim_lock(sqlite3_file* f, int level) { return m(f).xLock(real_of(f), level); }
int shim_unlock(sqlite3_file* f, int level) { return m(f).xUnlock(real_of(f), level); }
int shim_reserved(sqlite3_file* f, int* out) { return m(f).xCheckReservedLock(real_of(f), out); }
int shim_control(sqlite3_file* f, int op, void* arg) { return m(f).xFileControl(real_of(f), op, arg); }
int shim_sector(sqlite3_file* f) { return m(f).xSectorSize(real_of(f)); }
int shim_device(sqlite3_file* f) { return m(f).xDeviceCharacteristics(real_of(f)); }
int shim_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
    return m(f).xShmMap(real_of(f), region, size, extend, out);
}
int shim_shm_lock(sqlite3_file* f, int offset, int n, int flags) { return m(f).xShmLock(real_of(f), offset, n, flags); }
void shim_shm_barrier(sqlite3_file* f) { m(f).xShmBarrier(real_of(f)); }
int shim_shm_unmap(sqlite3_file* f, int remove) { return m(f).xShmUnmap(real_of(f), remove); }
int shim_fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) { return m(f).xFetch(real_of(f), off, n, out); }
int shim_unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) { return m(f).xUnfetch(real_of(f), off, p); }

int shim_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    auto* f = reinterpret_cast<ShimFile*>(file);
    f->real = reinterpret_cast<sqlite3_file*>(f + 1);
    const int rc = g_real->xOpen(g_real, name, f->real, flags, out_flags);
    // SQLite may close a file whose pMethods is set even after a failed open, so null is passed on
    // when the wrapped open left none.
    f->base.pMethods = f->real->pMethods ? &g_methods : nullptr;
    return rc;
}

}  // namespace

void FullDisk::install() {
    static std::once_flag once;
    // A second run would find the shim as the default and wrap it in itself, and shim_open would
    // then call itself without end.
    std::call_once(once, [] {
        g_real = sqlite3_vfs_find(nullptr);
        g_shim = *g_real;  // the wrapped VFS's other calls read only its own app data
        g_shim.zName = "quilta-full-disk";
        // SQLite allocates this many bytes per file: the ShimFile, then the room shim_open hands
        // to the wrapped VFS at f + 1.
        g_shim.szOsFile = static_cast<int>(sizeof(ShimFile)) + g_real->szOsFile;
        g_shim.xOpen = shim_open;
        // Version 3 tells SQLite that the shared-memory and fetch methods exist, so the wrapped
        // file must have them too.
        g_methods = sqlite3_io_methods{3,           shim_close,    shim_read,     shim_write,      shim_truncate,
                                       shim_sync,   shim_size,     shim_lock,     shim_unlock,     shim_reserved,
                                       shim_control, shim_sector,  shim_device,   shim_shm_map,    shim_shm_lock,
                                       shim_shm_barrier, shim_shm_unmap, shim_fetch, shim_unfetch};
        sqlite3_vfs_register(&g_shim, 1);
    });
}

void FullDisk::set_full(bool full) { g_full.store(full); }

}  // namespace quilta::upload::testing
