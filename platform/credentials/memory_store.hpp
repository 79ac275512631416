// In-memory credential store for tests, with knobs that make each step fail.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/credentials/store.hpp"

namespace quilta::credentials {

class MemoryCredentialStore : public CredentialStore {
public:
    struct Faults {
        std::optional<std::string> open{};    // opening any entry fails with this text
        std::optional<std::string> get{};     // reading fails with this text
        std::optional<std::string> set{};     // writing fails with this text
        std::optional<std::string> remove{};  // deleting fails with this text
    };

    void set_faults(Faults faults);
    // Direct view of the contents, bypassing faults.
    std::optional<std::string> peek(const EntryKey& key) const;
    void put(const EntryKey& key, std::string secret);
    std::size_t size() const;

protected:
    VoidResult do_open(const EntryKey&) override;
    Result<std::string> do_get(const EntryKey&) override;
    VoidResult do_set(const EntryKey&, std::string_view secret) override;
    VoidResult do_delete(const EntryKey&) override;

private:
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::string> entries_;
    Faults faults_;
};

}  // namespace quilta::credentials
