// The layer's instruments for tests: a recorder of every CfExecute, progress report, raised
// callback and shell notification, and fault injection per call type. Both live in the Layer
// and see the calls of every front.
#pragma once

#include <cstdint>
#include <map>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/cloudfiles/types.hpp"

namespace quilta::cf {

struct ExecuteRecord {
    OperationType type = OperationType::TransferData;
    ConnectionKey connection_key = 0;
    TransferKey transfer_key = 0;
    std::uint32_t flags = 0;
    NtStatus status = 0;
    std::int64_t offset = 0;       // TRANSFER_DATA, ACK_DATA
    std::int64_t length = 0;       // TRANSFER_DATA, ACK_DATA
    std::int64_t total_count = 0;  // TRANSFER_PLACEHOLDERS
    std::vector<std::string> names;  // TRANSFER_PLACEHOLDERS, in array order
    bool has_identity = false;     // ACK_DEHYDRATE
    HResult result = hr::kOk;      // what the call returned

    static ExecuteRecord of(const OperationInfo& op, std::uint32_t flags, NtStatus status) {
        ExecuteRecord r;
        r.type = op.type;
        r.connection_key = op.connection_key;
        r.transfer_key = op.transfer_key;
        r.flags = flags;
        r.status = status;
        return r;
    }
};

struct ProgressRecord {
    ConnectionKey connection_key = 0;
    TransferKey transfer_key = 0;
    std::int64_t total = 0;
    std::int64_t completed = 0;
};

struct CallbackRecord {
    CallbackType type = CallbackType::None;
    std::string full_path;
    std::uint32_t flags = 0;
    std::int64_t offset = 0;  // FETCH_DATA / CANCEL_FETCH_DATA range
    std::int64_t length = 0;
    std::string other_path;   // rename target, rename-completion source
    std::uint32_t process_id = 0;
};

struct ShellNotifyRecord {
    std::int32_t event = 0;
    std::uint32_t flags = 0;
    std::string path;
};

// Keeps what the layer did for tests to look at; it runs in the program too, so each kind keeps
// only its latest kLimit records.
class Recorder {
public:
    static constexpr std::size_t kLimit = 1 << 16;
    void add(ExecuteRecord r);
    void add(ProgressRecord r);
    void add(CallbackRecord r);
    void add(ShellNotifyRecord r);
    std::vector<ExecuteRecord> executes() const;
    std::vector<ExecuteRecord> executes_of(OperationType t) const;
    std::vector<ProgressRecord> progress() const;
    std::vector<CallbackRecord> callbacks() const;
    std::vector<CallbackRecord> callbacks_of(CallbackType t) const;
    std::vector<ShellNotifyRecord> shell_notifications() const;
    void clear();

private:
    mutable std::mutex mu_;
    std::deque<ExecuteRecord> executes_;
    std::deque<ProgressRecord> progress_;
    std::deque<CallbackRecord> callbacks_;
    std::deque<ShellNotifyRecord> shell_;
};

// The calls a test can make fail.
enum class FaultPoint {
    TransferData,
    AckData,
    TransferPlaceholders,
    AckDehydrate,
    AckDelete,
    AckRename,
    CreatePlaceholders,
    ConvertToPlaceholder,
    OpenFileWithOplock,
    UpdatePlaceholder,
    GetPlaceholderInfo,
    ReportProgress,
    ConnectSyncRoot,
};
FaultPoint fault_point_for(OperationType t);

class FaultInjector {
public:
    // The next `times` calls of `point` fail with `error` and change nothing.
    void fail_next(FaultPoint point, CfError error = CfError{hr::kFail, "injected fault"}, int times = 1);
    // Consumes one planned failure of `point`, if any.
    std::optional<CfError> take(FaultPoint point);
    void clear();

private:
    std::mutex mu_;
    std::map<FaultPoint, std::vector<CfError>> planned_;
};

}  // namespace quilta::cf
