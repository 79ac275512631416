/*
 * Turns job payloads and states into their stored texts and back, and writes state changes into
 * the job's row. Both directions go through one shape table per type: the writers fill numbered
 * value slots, the reader returns them, and the slot order must agree with the field tables here.
 * Variant indexes tie everything together, since type names, status categories and parse cases are
 * all picked by the position of the alternative in the variant. A transition serializes the new
 * state, derives its category from the same value and updates the row by id.
 */
#include "mutations/state.hpp"

#include <array>

#include <fmt/format.h>

#include "base/log.hpp"
#include "db/sql.hpp"
#include "json/tagged_text.hpp"
#include "state/app_state.hpp"

namespace quilta::mutations {

namespace {

const log::Logger logger("quilta_desktop_lib::mutations::state");

using json::TextField;
using json::TextFieldKind;
using json::TextVariant;

// A field's position in its table is its slot number in both the writer and the parser. In
// RenameAndMove, old_parent_id is third here, third in mutation_payload_to_json and v[2] in
// parse_mutation_payload; moving it in one place alone would store or read values under the wrong
// name.
constexpr TextField kMkdirFields[] = {{"parent_id"}, {"name"}, {"temp_id"}};
constexpr TextField kRenameFields[] = {{"old_name"}, {"new_name"}};
constexpr TextField kMoveFields[] = {{"old_parent_id"}, {"new_parent_id"}};
constexpr TextField kRenameAndMoveFields[] = {{"old_name"}, {"new_name"}, {"old_parent_id"}, {"new_parent_id"}};
constexpr TextField kDeleteFields[] = {{"history_id", TextFieldKind::OptionalI32}};
constexpr TextField kTransferFields[] = {{"dest_container_type"}, {"dest_container_id"}, {"dest_parent_id"}};

// In the order of MutationPayload's alternatives.
constexpr TextVariant kPayloadVariants[] = {
    {"Mkdir", kMkdirFields},   {"Rename", kRenameFields}, {"Move", kMoveFields},
    {"RenameAndMove", kRenameAndMoveFields}, {"Delete", kDeleteFields}, {"Transfer", kTransferFields},
};
constexpr json::TextEnum kPayloadShape{"MutationPayload", kPayloadVariants};

constexpr TextField kRetryingFields[] = {{"last_error"}, {"retry_count", TextFieldKind::I32}};
// Slot 0 is the reason, which mutation_state_to_json and parse_mutation_state address by that
// number.
constexpr TextField kFailedFields[] = {{"reason"}};

// In the order of MutationState's alternatives.
constexpr TextVariant kStateVariants[] = {
    {"Pending", {}}, {"Executing", {}}, {"Retrying", kRetryingFields},
    {"Paused", {}},  {"Failed", kFailedFields}, {"Pushed", {}},
};
constexpr json::TextEnum kStateShape{"MutationState", kStateVariants};

// Moves the text out, so a slot can be taken once. std::get throws when the slot holds something
// other than a string, so use it for text fields only.
std::string take_text(json::TextValue& v) { return std::move(std::get<std::string>(v)); }

// Any content other than a 32-bit integer reads as no value, which is how an absent history_id
// comes back.
std::optional<std::int32_t> take_optional(const json::TextValue& v) {
    if (const auto* n = std::get_if<std::int32_t>(&v)) return *n;
    return std::nullopt;
}

}  // namespace

// The list follows the order of the payload's alternatives: RenameAndMove has index 3 and gives
// "rename_and_move". A new alternative needs its entry at the same position, and the words are
// compared in SQL, so changing one orphans the jobs stored under it.
std::string_view mutation_type_of(const MutationPayload& payload) {
    static constexpr std::array<std::string_view, 6> kTypes = {"mkdir",  "rename", "move",
                                                               "rename_and_move", "delete", "transfer"};
    return kTypes[payload.value.index()];
}

std::string mutation_payload_to_json(const MutationPayload& payload) {
    json::TaggedText t;
    t.variant = payload.value.index();
    std::visit(
        [&](const auto& p) {
            using P = std::decay_t<decltype(p)>;
            // Each branch fills the slots in the order of its field table and leaves the unused
            // ones empty. The last else takes whatever was not named before it, so a new kind
            // needs its own branch ahead of it.
            if constexpr (std::is_same_v<P, MutationPayload::Mkdir>) t.values = {p.parent_id, p.name, p.temp_id, {}};
            else if constexpr (std::is_same_v<P, MutationPayload::Rename>) t.values = {p.old_name, p.new_name, {}, {}};
            else if constexpr (std::is_same_v<P, MutationPayload::Move>)
                t.values = {p.old_parent_id, p.new_parent_id, {}, {}};
            else if constexpr (std::is_same_v<P, MutationPayload::RenameAndMove>)
                t.values = {p.old_name, p.new_name, p.old_parent_id, p.new_parent_id};
            else if constexpr (std::is_same_v<P, MutationPayload::Delete>) {
                // Without a history id the slot keeps its default, and the field's OptionalI32
                // kind tells the writer how to put that down.
                if (p.history_id) t.values[0] = *p.history_id;
            } else t.values = {p.dest_container_type, p.dest_container_id, p.dest_parent_id, {}};
        },
        payload.value);
    return json::write_tagged_text(kPayloadShape, t);
}

// Only Retrying and Failed carry values; for the other states the slots stay empty and the variant
// index alone decides the text.
std::string mutation_state_to_json(const MutationState& state) {
    json::TaggedText t;
    t.variant = state.value.index();
    if (const auto* r = std::get_if<MutationState::Retrying>(&state.value)) t.values = {r->last_error, r->retry_count, {}, {}};
    if (const auto* f = std::get_if<MutationState::Failed>(&state.value)) t.values[0] = f->reason;
    return json::write_tagged_text(kStateShape, t);
}

Result<MutationPayload> parse_mutation_payload(std::string_view text) {
    auto read = json::read_tagged_text(text, kPayloadShape);
    if (!read) return fail("Failed to parse MutationPayload: " + read.error().message);
    auto& v = read->values;
    // Case numbers are positions in kPayloadVariants. The default stands for Transfer at index 5,
    // so a further kind must get a case of its own or it would be built as a Transfer.
    switch (read->variant) {
        case 0: return MutationPayload{MutationPayload::Mkdir{take_text(v[0]), take_text(v[1]), take_text(v[2])}};
        case 1: return MutationPayload{MutationPayload::Rename{take_text(v[0]), take_text(v[1])}};
        case 2: return MutationPayload{MutationPayload::Move{take_text(v[0]), take_text(v[1])}};
        case 3:
            return MutationPayload{
                MutationPayload::RenameAndMove{take_text(v[0]), take_text(v[1]), take_text(v[2]), take_text(v[3])}};
        case 4: return MutationPayload{MutationPayload::Delete{take_optional(v[0])}};
        default: return MutationPayload{MutationPayload::Transfer{take_text(v[0]), take_text(v[1]), take_text(v[2])}};
    }
}

Result<MutationState> parse_mutation_state(std::string_view text) {
    auto read = json::read_tagged_text(text, kStateShape);
    if (!read) return fail("Failed to parse MutationState: " + read.error().message);
    auto& v = read->values;
    // Case numbers are positions in kStateVariants, with Pushed at index 5 as the default.
    // Retrying's count sits in slot 1 as an integer, so it is read with std::get and not
    // take_text.
    switch (read->variant) {
        case 0: return MutationState{MutationState::Pending{}};
        case 1: return MutationState{MutationState::Executing{}};
        case 2: return MutationState{MutationState::Retrying{take_text(v[0]), std::get<std::int32_t>(v[1])}};
        case 3: return MutationState{MutationState::Paused{}};
        case 4: return MutationState{MutationState::Failed{take_text(v[0])}};
        default: return MutationState{MutationState::Pushed{}};
    }
}

// Picked by the state's index, so the order must follow the variant: Retrying is index 2 and gives
// "retrying". Pending and Executing share a category, so a query that must tell them apart has to
// look at state_json.
std::string_view status_category_for_state(const MutationState& state) {
    static constexpr std::array<std::string_view, 6> kCategories = {"active", "active", "retrying",
                                                                    "paused", "failed", "pushed"};
    return kCategories[state.value.index()];
}

// The name comes from the same table as the stored text, so a log line and the row use one
// spelling. Error texts are quoted as JSON, which keeps a quote mark inside one from ending it
// early.
std::string mutation_state_log_form(const MutationState& state) {
    const std::string_view name = kStateVariants[state.value.index()].name;
    if (const auto* r = std::get_if<MutationState::Retrying>(&state.value))
        return fmt::format("{} {{ last_error: {}, retry_count: {} }}", name, json::quote_json_string(r->last_error),
                           r->retry_count);
    if (const auto* f = std::get_if<MutationState::Failed>(&state.value))
        return fmt::format("{} {{ reason: {} }}", name, json::quote_json_string(f->reason));
    return std::string(name);
}

// The state text and the category are written as given and not checked against each other, so a
// caller must derive both from one state, as the transition does.
Result<std::int64_t> walk_update_mutation_job_state(db::DbConnection& conn, std::int32_t id,
                                                    std::string_view state_json, std::string_view status_category,
                                                    WallTime now) {
    return db::exec_bound(conn,
                          "UPDATE mutation_jobs SET state_json = ?, status_category = ?, updated_at = ? WHERE id = ?",
                          [&](SQLite::Statement& s) {
                              s.bind(1, std::string(state_json));
                              s.bind(2, std::string(status_category));
                              s.bind(3, db::rfc3339(now));
                              s.bind(4, id);
                          });
}

std::optional<db::DbConnection> mutation_db_connection(const MutationApp& app) {
    return app.login ? app.state->get_db_connection_of(*app.login) : app.state->get_db_connection();
}

// Stamps the row with the application's clock; callers that already hold a time for their step use
// the other overload.
VoidResult transition_mutation_job_state(const MutationApp& app, const MutationJob& job, MutationState next) {
    return transition_mutation_job_state(app, job, std::move(next), app.state->clock().wall_now());
}

VoidResult transition_mutation_job_state(const MutationApp& app, const MutationJob& job, MutationState next,
                                         WallTime now) {
    auto conn = mutation_db_connection(app);
    if (!conn) return fail("No DB connection");
    // The text and the category both come from next, which keeps the two columns in agreement
    // after each transition.
    const std::string text = mutation_state_to_json(next);
    auto written = walk_update_mutation_job_state(*conn, job.id, text, status_category_for_state(next), now);
    if (!written) return tl::unexpected(written.error());
    logger.debug("Mutation job state transitioned", {{"job_id", job.id}, {"new_state", text}});
    return {};
}

// The conditions are joined with OR, so a caller needing fewer than four categories can repeat one
// and still gets each job once.
Result<std::vector<MutationJob>> load_incomplete_mutation_jobs(db::DbConnection& conn, std::string_view a,
                                                               std::string_view b, std::string_view c,
                                                               std::string_view d) {
    return db::lookup_rows(conn,
                           std::string("SELECT ") + db::kMutationJobColumns +
                               " FROM mutation_jobs WHERE status_category = ? OR status_category = ? OR "
                               "status_category = ? OR status_category = ? ORDER BY id ASC",
                           {a, b, c, d}, db::read_mutation_job_row);
}

}  // namespace quilta::mutations
