// A workspace as the workspaces listing describes it, and the paging block of a workspace's
// share listing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/record.hpp"

namespace quilta::records {

struct WorkspaceDetails {
    std::string id;
    std::optional<std::string> accent_color;
    // Optional here, as is archived, although ShareDetails has both as plain bools: code that
    // handles the two kinds of record must decide what a missing value means.
    std::optional<bool> closed;
    std::optional<bool> archived;
    std::optional<std::string> description;
    std::string folder_name;
    std::optional<bool> locked;
    std::optional<std::string> logo;
    std::string name;
    std::string perm_join;
    std::string perm_member_manage;
    // Read with the lenient and default marks, like storage below and the same pair in
    // ShareDetails; keep the two tables alike so that the same value decodes in both.
    std::optional<std::int64_t> platform;
    std::optional<std::int64_t> storage;
    bool intelligence = false;
    std::optional<bool> suspended;
    std::optional<std::string> user_status;
    std::optional<std::string> owner_defined;
    std::optional<std::string> created;
    std::optional<std::string> updated;
    std::optional<std::string> org_domain;

    static auto describe() {
        using namespace quilta::json;
        using W = WorkspaceDetails;
        return record("WorkspaceDetails", field("id", &W::id),
                      field("accent_color", &W::accent_color).with(&lenient_color).or_default(),
                      field("closed", &W::closed),
                      field("archived", &W::archived),
                      field("description", &W::description), field("folder_name", &W::folder_name),
                      field("locked", &W::locked), field("logo", &W::logo),
                      field("name", &W::name), field("perm_join", &W::perm_join),
                      field("perm_member_manage", &W::perm_member_manage),
                      field("platform", &W::platform).lenient().or_default(),
                      field("storage", &W::storage).lenient().or_default(),
                      field("intelligence", &W::intelligence),
                      field("suspended", &W::suspended),
                      field("user_status", &W::user_status), field("owner_defined", &W::owner_defined),
                      field("created", &W::created), field("updated", &W::updated),
                      field("org_domain", &W::org_domain));
    }
};

// Strict: whole JSON integers only.
struct OffsetPagination {
    // Taken from the answer, not computed: nothing here compares it with offset, limit and total.
    // With limit 100, offset 200 and total 250, the next page would begin at 300, past the end,
    // yet a has_more of true would be stored as sent.
    bool has_more = false;
    std::int64_t limit = 0;
    std::int64_t offset = 0;
    std::int64_t total = 0;

    static auto describe() {
        using namespace quilta::json;
        using P = OffsetPagination;
        // Strictness comes from leaving off lenient(), which platform and storage carry above.
        // Adding it here would change which numbers the paging arithmetic may be fed.
        return record("OffsetPagination", field("has_more", &P::has_more), field("limit", &P::limit),
                      field("offset", &P::offset), field("total", &P::total));
    }
};

}  // namespace quilta::records
