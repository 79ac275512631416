// A share as the share listings describe it. The record keeps the service's texts unchanged.
// `password` is a secret: it never goes into a log field or an error text (its reader reports
// only the kind of a wrong value), and whoever logs a share row strips it first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/record.hpp"
#include "quilta/records/share_settings.hpp"

namespace quilta::records {

using json::Decoded;
using json::Json;

// An optional text whose failure text names the value's kind but never its content.
Decoded<std::optional<std::string>> deserialize_secret_text(const Json& v);

// A plain value: texts and nested settings are owned by the record, so a copy duplicates them and
// does not depend on the JSON it was decoded from. Members held as std::optional can tell a
// missing value from an empty or false one; the plain ones cannot, and hold their initial value
// until something is written.
struct ShareDetails {
    std::string id;
    // Kept as text instead of an enum, as are storage_mode, share_category and share_level, so an
    // unfamiliar word decodes like a known one. Code that compares these needs a branch for words
    // it does not know.
    std::string access_options;
    std::string storage_mode;
    std::string share_category;
    bool is_orphaned = false;
    std::optional<std::string> folder_node_id;
    Capabilities capabilities;
    ActivityTracking activity_tracking;
    bool closed = false;
    bool archived = false;
    Comments comments;
    std::string custom_name;
    std::optional<std::string> description;
    std::string display_type;
    bool download_enabled = false;
    EventFlow event_flow;
    Filesystem filesystem;
    Invite invite;
    std::optional<std::string> link_1;
    std::optional<std::string> link_2;
    std::optional<std::string> link_3;
    // Three states: empty, false and true. Testing `if (locked)` asks whether a value is present;
    // `locked.value_or(false)` reads the flag itself.
    std::optional<bool> locked;
    std::optional<std::string> logo;
    std::optional<std::string> background;
    MemberVisibility member_visibility;
    Multiplayer multiplayer;
    std::optional<std::string> parent_type;
    std::optional<std::string> parent_workspace;
    std::optional<std::string> parent_user;
    std::optional<std::string> parent_org;
    std::optional<std::string> creator;
    std::optional<std::string> share_link;
    std::optional<std::int64_t> platform;
    std::string share_level;
    std::optional<std::int64_t> storage;
    bool intelligence = false;
    std::optional<bool> suspended;
    std::optional<std::string> title;
    std::optional<std::string> custom_url;
    std::optional<std::string> user_status;
    bool workspace_style = false;
    std::string share_type;
    std::string notify;
    bool guest_chat_enabled = false;
    std::optional<std::string> accent_color;
    std::optional<BackgroundColor> background_color1;
    std::optional<BackgroundColor> background_color2;
    // A plain integer, so 0 stands both for a decoded 0 and for a record nobody filled; platform
    // and storage are optional and keep those apart.
    std::int64_t background_image = 0;
    // Decoded through deserialize_secret_text, so null leaves it empty while "" gives a present,
    // empty text. A number such as 1234 fails with its kind, integer, and not its digits.
    std::optional<std::string> password;
    std::optional<std::string> created;
    std::optional<std::string> updated;
    std::optional<std::string> expires;
    std::optional<std::string> deleted;

    // The return type is deduced, so the body must be visible wherever this is called, which ties
    // the table to the header. deserialize_secret_text has to be declared above the struct because
    // its address is taken here.
    static auto describe() {
        using namespace quilta::json;
        using S = ShareDetails;
        // For a positional row the order of these fields is the format: counting from 0, id is
        // item 0, is_orphaned item 4, password item 48 and deleted item 52. Inserting or moving a
        // field shifts those after it. Key and member are paired by hand, and pairing "link_1"
        // with &S::link_2 would still compile since both have the same type.
        return record(
            "ShareDetails", field("id", &S::id), field("access_options", &S::access_options),
            field("storage_mode", &S::storage_mode), field("share_category", &S::share_category),
            field("is_orphaned", &S::is_orphaned), field("folder_node_id", &S::folder_node_id),
            field("capabilities", &S::capabilities), field("activity_tracking", &S::activity_tracking),
            field("closed", &S::closed), field("archived", &S::archived), field("comments", &S::comments),
            field("custom_name", &S::custom_name), field("description", &S::description),
            field("display_type", &S::display_type), field("download_enabled", &S::download_enabled).or_default(),
            field("event_flow", &S::event_flow), field("filesystem", &S::filesystem), field("invite", &S::invite),
            field("link_1", &S::link_1), field("link_2", &S::link_2), field("link_3", &S::link_3),
            field("locked", &S::locked), field("logo", &S::logo),
            field("background", &S::background), field("member_visibility", &S::member_visibility),
            field("multiplayer", &S::multiplayer), field("parent_type", &S::parent_type),
            field("parent_workspace", &S::parent_workspace), field("parent_user", &S::parent_user),
            field("parent_org", &S::parent_org), field("creator", &S::creator), field("share_link", &S::share_link),
            field("platform", &S::platform).lenient().or_default(),
            field("share_level", &S::share_level),
            field("storage", &S::storage).lenient().or_default(),
            field("intelligence", &S::intelligence), field("suspended", &S::suspended),
            field("title", &S::title).or_default(), field("custom_url", &S::custom_url),
            field("user_status", &S::user_status), field("workspace_style", &S::workspace_style),
            field("share_type", &S::share_type), field("notify", &S::notify),
            field("guest_chat_enabled", &S::guest_chat_enabled),
            field("accent_color", &S::accent_color).with(&lenient_color).or_default(),
            field("background_color1", &S::background_color1), field("background_color2", &S::background_color2),
            field("background_image", &S::background_image).lenient(),
            field("password", &S::password).with(&deserialize_secret_text), field("created", &S::created),
            field("updated", &S::updated), field("expires", &S::expires), field("deleted", &S::deleted));
    }
};

// One share row, an object or the positional array of its 53 members.
Decoded<ShareDetails> decode_share_details(const Json& row);

}  // namespace quilta::records
