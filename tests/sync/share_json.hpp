// A share as both share listings answer it, every member filled; `extra` overrides members.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace quilta::sync::testing {

// Builds a share by parsing one fixed text anew on each call, then sets the id and lays the
// caller's members over it, so a test names only what matters to it.
inline nlohmann::json share_json(const std::string& id, nlohmann::json extra = nlohmann::json::object()) {
    // `parse` throws on malformed text, so a slip in an edit fails the calling test at once. The
    // password is a fixed word that tests search the log for; changing it here alone would leave
    // those searches finding nothing.
    nlohmann::json s = nlohmann::json::parse(R"({
      "access_options":"a","storage_mode":"s","share_category":"c","is_orphaned":false,"folder_node_id":null,
      "capabilities":{"can_archive":true,"can_set_expiration":false,"can_unarchive":false,"can_update_expiration":false,
                      "can_update_after_expiration":false,"require_expiration":false,"auto_archive_expired":false},
      "activity_tracking":{"enabled":true,"owner_activity":true,"guest_activity":false,"own_activity":true,
                           "all_upload_activity":false},
      "closed":false,"archived":false,
      "comments":{"enabled":true,"owner_comments_visible":true,"guest_comments_visible":true,
                  "personal_replies_visible":false,"owner_replies_visible":true},
      "custom_name":"Team","display_type":"grid","download_enabled":true,"event_flow":[true,false,true,false],
      "filesystem":{"file_creation":true,"file_modification":"all","file_download":"all","file_view":"all",
                    "folder_creation":false,"folder_modification":"owner"},
      "invite":{"can_invite":true},
      "member_visibility":{"user_can_see_members":true,"owners_can_see_members":true,"guests_can_see_members":false},
      "multiplayer":{"enabled_for_user":true,"enabled_for_owners":true,"enabled_for_guests":false,
                     "owners_can_see_guests":true,"guests_can_see_owners":false},
      "parent_type":"user","share_level":"owner","intelligence":false,"workspace_style":false,"share_type":"shared",
      "notify":"all","guest_chat_enabled":false,"background_color1":{"color":"#000","opacity":1},
      "background_image":"-5","password":"hunter2"})");
    s["id"] = id;
    // Replaces whole top-level members: passing an `invite` object drops the one above instead of
    // merging with it. It runs after the id is set, so an `id` in `extra` wins.
    s.update(extra);
    return s;
}

}  // namespace quilta::sync::testing
