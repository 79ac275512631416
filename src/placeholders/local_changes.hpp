// What follows a delete, rename or move that a program made through the mount: the stored tree
// changes with the mutation job, the rewritten or cancelled uploads or the rewritten mkdir, and
// the history entry, each in one immediate transaction. The item already changed on disk, so a
// refusal or failure only logs.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "cloud_filter/provider/change_callbacks.hpp"

namespace quilta::placeholders {

// Runs to its end without suspending; the database work blocks.
void on_deleted(cloud_filter::ProviderState& state, std::span<const std::uint8_t> identity);
void on_renamed(cloud_filter::ProviderState& state, std::span<const std::uint8_t> identity,
                const std::filesystem::path& old_path, const std::filesystem::path& new_path);
// Why on_renamed could not carry this rename or move to the service (the destination holds no
// items of the service, an item or a folder's content still on its way across containers, a
// parent the service does not know yet, a note moved or renamed where notes cannot be); none when
// it could, or when the rows cannot be read.
std::optional<std::string> rename_refusal(cloud_filter::ProviderState& state, std::span<const std::uint8_t> identity,
                                          const std::filesystem::path& old_path, const std::filesystem::path& new_path);

class LocalChangeHandler final : public cloud_filter::CompletionHandler {
public:
    rt::Task<void> on_deleted(cloud_filter::ProviderState& state,
                              const skyvane::Request<cf::DeleteCompletionParams>& r) override;
    rt::Task<void> on_renamed(cloud_filter::ProviderState& state,
                              const skyvane::Request<cf::RenameCompletionParams>& r) override;
    std::optional<std::string> refuse_rename(cloud_filter::ProviderState& state,
                                             const skyvane::Request<cf::RenameParams>& r) override;
};

}  // namespace quilta::placeholders
