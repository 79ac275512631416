// The settings records nested in every share record.
#pragma once

#include <optional>
#include <string>

#include "json/record.hpp"

namespace quilta::records {

// ShareDetails holds two of these as optionals, which keeps a missing colour apart from one with
// empty text and opacity 0. The colour text is taken without the lenient_color reader that
// accent_color goes through.
struct BackgroundColor {
    std::string color;
    // This table sets no bounds on the number, so code that needs a certain range has to apply it
    // itself.
    double opacity = 0.0;

    // The using-directive stays inside the function so that including this header does not pull
    // the json names into the enclosing namespace.
    static auto describe() {
        using namespace quilta::json;
        return record("BackgroundColor", field("color", &BackgroundColor::color),
                      field("opacity", &BackgroundColor::opacity).lenient());
    }
};

// An aggregate: brace initialization fills members in declaration order, so Multiplayer{true,
// false, true} enables it for the user and guests but not for owners. Reordering the members would
// silently change such code.
struct Multiplayer {
    bool enabled_for_user = false;
    bool enabled_for_owners = false;
    bool enabled_for_guests = false;
    // The two directions are separate: owners seeing guests says nothing about guests seeing
    // owners, and neither flag is cleared when the enabled ones are false.
    bool owners_can_see_guests = false;
    bool guests_can_see_owners = false;

    static auto describe() {
        using namespace quilta::json;
        using M = Multiplayer;
        return record("Multiplayer", field("enabled_for_user", &M::enabled_for_user),
                      field("enabled_for_owners", &M::enabled_for_owners),
                      field("enabled_for_guests", &M::enabled_for_guests),
                      field("owners_can_see_guests", &M::owners_can_see_guests),
                      field("guests_can_see_owners", &M::guests_can_see_owners));
    }
};

// Three independent flags; a combination such as guests true and owners false is kept as received,
// with no ranking applied between the roles.
struct MemberVisibility {
    bool user_can_see_members = false;
    bool owners_can_see_members = false;
    bool guests_can_see_members = false;

    static auto describe() {
        using namespace quilta::json;
        using M = MemberVisibility;
        return record("MemberVisibility", field("user_can_see_members", &M::user_can_see_members),
                      field("owners_can_see_members", &M::owners_can_see_members),
                      field("guests_can_see_members", &M::guests_can_see_members));
    }
};

struct Invite {
    // Independent of can_invite: an empty setting may stand beside can_invite true, so test the
    // optional before reading it.
    std::optional<std::string> setting;
    bool can_invite = false;

    static auto describe() {
        using namespace quilta::json;
        return record("Invite", field("setting", &Invite::setting), field("can_invite", &Invite::can_invite));
    }
};

struct Filesystem {
    bool file_creation = false;
    // Creation is a yes or no, but modification, download and view are texts. They are stored
    // unchecked, and a default-built record has them empty, so a comparison needs a case for empty
    // and unfamiliar text.
    std::string file_modification;
    std::string file_download;
    std::string file_view;
    bool folder_creation = false;
    std::string folder_modification;

    static auto describe() {
        using namespace quilta::json;
        using F = Filesystem;
        return record("Filesystem", field("file_creation", &F::file_creation),
                      field("file_modification", &F::file_modification), field("file_download", &F::file_download),
                      field("file_view", &F::file_view), field("folder_creation", &F::folder_creation),
                      field("folder_modification", &F::folder_modification));
    }
};

// enabled does not mask the other three: a record with enabled false and can_see_guest_events true
// is kept as it is, so a reader must test both.
struct EventFlow {
    bool enabled = false;
    bool can_see_own_events = false;
    bool can_see_owner_events = false;
    bool can_see_guest_events = false;

    static auto describe() {
        using namespace quilta::json;
        using E = EventFlow;
        return record("EventFlow", field("enabled", &E::enabled), field("can_see_own_events", &E::can_see_own_events),
                      field("can_see_owner_events", &E::can_see_owner_events),
                      field("can_see_guest_events", &E::can_see_guest_events));
    }
};

// Comments and replies have separate flags, so owner_comments_visible true beside
// owner_replies_visible false is a possible record.
struct Comments {
    bool enabled = false;
    bool owner_comments_visible = false;
    bool guest_comments_visible = false;
    bool personal_replies_visible = false;
    bool owner_replies_visible = false;

    static auto describe() {
        using namespace quilta::json;
        using C = Comments;
        return record("Comments", field("enabled", &C::enabled),
                      field("owner_comments_visible", &C::owner_comments_visible),
                      field("guest_comments_visible", &C::guest_comments_visible),
                      field("personal_replies_visible", &C::personal_replies_visible),
                      field("owner_replies_visible", &C::owner_replies_visible));
    }
};

struct ActivityTracking {
    bool enabled = false;
    bool owner_activity = false;
    bool guest_activity = false;
    bool own_activity = false;
    bool all_upload_activity = false;

    static auto describe() {
        using namespace quilta::json;
        using A = ActivityTracking;
        return record("ActivityTracking", field("enabled", &A::enabled), field("owner_activity", &A::owner_activity),
                      field("guest_activity", &A::guest_activity), field("own_activity", &A::own_activity),
                      field("all_upload_activity", &A::all_upload_activity));
    }
};

// Flags stored as received; none is computed from the others or from the share's expires text.
// can_set_expiration and can_update_expiration are distinct, so one being true does not answer for
// the other.
struct Capabilities {
    bool can_archive = false;
    bool can_set_expiration = false;
    bool can_unarchive = false;
    bool can_update_expiration = false;
    bool can_update_after_expiration = false;
    bool require_expiration = false;
    bool auto_archive_expired = false;

    static auto describe() {
        using namespace quilta::json;
        using C = Capabilities;
        return record("Capabilities", field("can_archive", &C::can_archive),
                      field("can_set_expiration", &C::can_set_expiration), field("can_unarchive", &C::can_unarchive),
                      field("can_update_expiration", &C::can_update_expiration),
                      field("can_update_after_expiration", &C::can_update_after_expiration),
                      field("require_expiration", &C::require_expiration),
                      field("auto_archive_expired", &C::auto_archive_expired));
    }
};

}  // namespace quilta::records
