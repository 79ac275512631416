// Account-level endpoints: the user's profile, the organisations listings, an organisation's
// credit usage, the upload limits of a target, and the app install record with its heartbeat.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "quilta/api/access_token.hpp"
#include "quilta/api/response.hpp"
#include "quilta/partial_list.hpp"
#include "runtime/error.hpp"

namespace quilta::api {

// The profile as plain values. Timestamps stay as the text received, and nothing here parses or
// checks them.
struct UserDetails {
    std::string id;
    std::string created;
    std::string email_address;
    std::string first_name;
    std::string last_name;
    // Optional, so a profile without a picture can be told from one with an empty string.
    std::optional<std::string> profile_pic;
    bool sync_profile = false;
    bool tos_agree = false;
    std::string updated;
    bool valid_email = false;
    bool valid_phone = false;
    std::optional<std::string> owner_defined;
    // Ties each JSON key to its member. A new member needs an entry here as well, or decoding
    // leaves it at its initial value. The return type is deduced, so the body has to stay visible
    // in the header for other source files to use it.
    static auto describe() {
        using json::field;
        using R = UserDetails;
        return json::record("UserDetails", field("id", &R::id), field("created", &R::created), field("email_address", &R::email_address),
                            field("first_name", &R::first_name), field("last_name", &R::last_name), field("profile_pic", &R::profile_pic),
                            field("sync_profile", &R::sync_profile), field("tos_agree", &R::tos_agree), field("updated", &R::updated),
                            field("valid_email", &R::valid_email), field("valid_phone", &R::valid_phone),
                            field("owner_defined", &R::owner_defined));
    }
};

// Takes the token by value, so the caller's string may go away while the request is pending.
rt::Task<ApiResult<UserDetails>> get_user_details(std::string access_token);

// One entry of either organisation listing. Only id, domain and name are plain strings; the
// remaining members are optional, so a reader must test them before use.
struct Organization {
    std::string id, domain, name;
    std::optional<std::string> accent_color, background_color, background_mode, background, billing_email;
    // Three states: empty means no value was given, which is not the same as false. The same holds
    // for the other optional flags below.
    std::optional<bool> closed;
    std::optional<std::string> created, description, facebook, homepage, instagram;
    std::optional<bool> locked;
    std::optional<std::string> logo, owner_defined, parent, perm_member_manage, plan;
    // Unsigned 32-bit, as are the two trial numbers; all three are marked lenient in describe().
    std::optional<std::uint32_t> storage;
    std::optional<bool> subscriber_cancel, subscriber;
    std::optional<std::uint32_t> subscriber_trial_credits, subscriber_trial_until;
    std::optional<bool> suspended;
    std::optional<std::string> updated;
    std::optional<bool> use_background;
    std::optional<std::string> user_permission, user_status;
    // Field handling isn't uniform: accent_color goes through lenient_color while background_color
    // is a plain field, and the three numeric fields are lenient. Keep these markers when
    // reordering or adding entries.
    static auto describe() {
        using json::field;
        using R = Organization;
        return json::record(
            "Organization", field("id", &R::id), field("domain", &R::domain), field("name", &R::name),
            field("accent_color", &R::accent_color).with(&json::lenient_color), field("background_color", &R::background_color),
            field("background_mode", &R::background_mode), field("background", &R::background), field("billing_email", &R::billing_email),
            field("closed", &R::closed), field("created", &R::created), field("description", &R::description), field("facebook", &R::facebook),
            field("homepage", &R::homepage), field("instagram", &R::instagram), field("locked", &R::locked), field("logo", &R::logo),
            field("owner_defined", &R::owner_defined), field("parent", &R::parent), field("perm_member_manage", &R::perm_member_manage),
            field("plan", &R::plan), field("storage", &R::storage).lenient(),
            field("subscriber_cancel", &R::subscriber_cancel), field("subscriber", &R::subscriber),
            field("subscriber_trial_credits", &R::subscriber_trial_credits).lenient(),
            field("subscriber_trial_until", &R::subscriber_trial_until).lenient(),
            field("suspended", &R::suspended), field("updated", &R::updated), field("use_background", &R::use_background),
            field("user_permission", &R::user_permission), field("user_status", &R::user_status));
    }
};

// Both listings return the same type and differ in the route they ask, so a caller can treat the
// results alike.
rt::Task<ApiResult<PartialList<Organization>>> get_orgs_list(std::string access_token);
rt::Task<ApiResult<PartialList<Organization>>> get_orgs_list_external(std::string access_token);

// Amounts are signed 64-bit, so a negative balance can be represented. The percentage is handed on
// as received, with no scaling or rounding, and isn't computed from the amounts.
struct CreditUsageDetail {
    std::int64_t credits_used = 0, free_credit_allowance = 0, credits_remaining = 0;
    double usage_percentage = 0;
    static auto describe() {
        using json::field;
        using R = CreditUsageDetail;
        return json::record("CreditUsageDetail", field("credits_used", &R::credits_used),
                            field("free_credit_allowance", &R::free_credit_allowance), field("credits_remaining", &R::credits_remaining),
                            field("usage_percentage", &R::usage_percentage));
    }
};
// The start and end stay as text. The three day counts are taken from the answer; none is derived
// from the others or from the dates.
struct CreditPeriod {
    std::string start, end;
    std::int32_t days_total = 0, days_elapsed = 0, days_remaining = 0;
    static auto describe() {
        using json::field;
        using R = CreditPeriod;
        return json::record("CreditPeriod", field("start", &R::start), field("end", &R::end), field("days_total", &R::days_total),
                            field("days_elapsed", &R::days_elapsed), field("days_remaining", &R::days_remaining));
    }
};
// As with the period, next_renewal is unparsed text, and it isn't checked against interval_days.
struct CreditRenewal {
    std::int32_t interval_days = 0;
    std::string next_renewal;
    static auto describe() {
        using json::field;
        return json::record("CreditRenewal", field("interval_days", &CreditRenewal::interval_days),
                            field("next_renewal", &CreditRenewal::next_renewal));
    }
};
// Decoded directly from the answer, so its keys are read from the top level, with usage, period
// and renewal as nested records.
struct CreditUsageResponse {
    bool credit_limits_enabled = false;
    bool over_limit = false;
    std::string plan;
    CreditUsageDetail usage;
    CreditPeriod period;
    CreditRenewal renewal;
    // over_limit is the one field marked or_default(); the others are declared without it.
    static auto describe() {
        using json::field;
        using R = CreditUsageResponse;
        return json::record("CreditUsageResponse", field("credit_limits_enabled", &R::credit_limits_enabled),
                            field("over_limit", &R::over_limit).or_default(), field("plan", &R::plan), field("usage", &R::usage),
                            field("period", &R::period), field("renewal", &R::renewal));
    }
};

// The id is passed raw, since the call encodes it for the path; encoding it beforehand would
// encode it twice.
rt::Task<ApiResult<CreditUsageResponse>> get_credit_usage(std::string access_token, std::string org_id);

// Where an upload's file goes.
struct UploadTarget {
    // For upload limits the two Add kinds ask for "create" and the two Replace kinds for "update".
    // A new kind counts as "create" until it is added to the replace tests in upload_limits_path
    // and get_upload_limits.
    enum class Kind { AddToWorkspace, ReplaceInWorkspace, AddToShare, ReplaceInShare };
    Kind kind = Kind::AddToWorkspace;
    std::string container_id;  // workspace_id or share_id
    // The limits request sends this as file_id for a replace and leaves it out for an add, so a
    // parent folder has no effect on the query.
    std::string folder_or_file_id;  // parent_folder_id (add) or file_id (replace)
};

// Limits as the service states them. get_upload_limits logs size as the largest file, chunk_size
// as the largest chunk and sessions as the most sessions. Zero is merely the value before
// decoding.
struct UploadLimitsData {
    std::uint64_t chunk_size = 0, size = 0, chunks = 0, sessions = 0;
    // A double, unlike its integer neighbours, so it can hold a fraction.
    double sessions_size_max = 0;
    static auto describe() {
        using json::field;
        using R = UploadLimitsData;
        return json::record("UploadLimitsData", field("chunk_size", &R::chunk_size), field("size", &R::size), field("chunks", &R::chunks),
                            field("sessions", &R::sessions), field("sessions_size_max", &R::sessions_size_max));
    }
};

// The path with its query, ids form-encoded: "v1.0/upload/limits/?action=update&instance_id=12&file_id=77".
std::string upload_limits_path(const UploadTarget& target);
// Gets its own token from the source, where the other calls here are handed one. A missing token
// and a failed request both come back as a GeneralError.
rt::Task<tl::expected<UploadLimitsData, GeneralError>> get_upload_limits(const AccessTokenSource& tokens, UploadTarget target);

// The one error code that makes send_heartbeat_or_register register the install; other heartbeat
// failures are returned without a second request.
inline constexpr std::int64_t kNoInstallationRecordCode = 245439;
// Posts the app id, version and platform once; it doesn't look for an existing record first.
rt::Task<tl::expected<void, GeneralError>> register_install(std::string access_token, std::string app_version);
// A single heartbeat with no recovery: a missing install record comes back as an ordinary error.
rt::Task<tl::expected<void, GeneralError>> send_heartbeat(std::string access_token, std::string app_version);
// The heartbeat; after "no installation record" it registers once and repeats the heartbeat.
rt::Task<tl::expected<void, GeneralError>> send_heartbeat_or_register(std::string access_token, std::string app_version);

}  // namespace quilta::api
