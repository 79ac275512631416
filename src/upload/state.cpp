/*
 * Converts upload states and upload targets between their in-memory variants and the tagged JSON
 * text stored with a job. Tables give each variant's name and fields; the json helpers read and
 * write text by those tables, and state_from, make and tagged_from move values between the generic
 * record and the typed alternatives. Variants are matched by position, so the tables, the variant
 * types and the numbered switches have to keep the same order. States can nest, since Retrying and
 * Paused carry the state to go back to, and the conversions recurse for that.
 */
#include "upload/state.hpp"

#include <fmt/format.h>

#include "json/tagged_text.hpp"

namespace quilta::upload {

namespace {

using json::TextField;
using json::TextVariant;

constexpr TextField kAddToWorkspace[] = {{"workspace_id"}, {"parent_folder_id"}};
constexpr TextField kReplaceInWorkspace[] = {{"workspace_id"}, {"file_id"}};
constexpr TextField kAddToShare[] = {{"share_id"}, {"parent_folder_id"}};
constexpr TextField kReplaceInShare[] = {{"share_id"}, {"file_id"}};

// In the order of UploadTarget's alternatives.
constexpr TextVariant kVariants[] = {
    {"AddToWorkspace", kAddToWorkspace},
    {"ReplaceInWorkspace", kReplaceInWorkspace},
    {"AddToShare", kAddToShare},
    {"ReplaceInShare", kReplaceInShare},
};
constexpr json::TextEnum kShape{"UploadTarget", kVariants};

// Every variant is two texts: the container id, then the folder or file id.
template <class T>
T make(json::TaggedText& t) {
    // Slot 0 and slot 1 follow the field tables above, so the members of each alternative must be
    // declared in that same order. The strings are moved out, which leaves t fit for one use.
    return T{std::move(std::get<std::string>(t.values[0])), std::move(std::get<std::string>(t.values[1]))};
}

using json::TextFieldKind;

constexpr TextField kUploading[] = {{"next_chunk_order", TextFieldKind::I32}};
// A field's place here is its slot number elsewhere: the nested state has place 0 yet travels in
// t.nested, so retry_count is slot 1 and last_error slot 2.
constexpr TextField kRetrying[] = {
    {"resume_from", TextFieldKind::Nested}, {"retry_count", TextFieldKind::I32}, {"last_error"}};
constexpr TextField kPaused[] = {{"resume_from", TextFieldKind::Nested}};
constexpr TextField kFailed[] = {{"reason"}};

// In the order of UploadState's alternatives.
constexpr TextVariant kStateVariants[] = {
    {"Pending", {}},   {"Hashing", {}},         {"CreatingSession", {}}, {"Uploading", kUploading},
    {"Finishing", {}}, {"Completed", {}},       {"Retrying", kRetrying}, {"Paused", kPaused},
    {"Failed", kFailed},
};
constexpr json::TextEnum kStateShape{"UploadState", kStateVariants};

UploadState state_from(json::TaggedText& t) {
    auto text = [&](std::size_t k) { return std::move(std::get<std::string>(t.values[k])); };
    auto number = [&](std::size_t k) { return std::get<std::int32_t>(t.values[k]); };
    auto nested = [&] { return NestedUploadState(state_from(t.nested.at(0))); };
    switch (t.variant) {
        case 0: return {UploadState::Pending{}};
        case 1: return {UploadState::Hashing{}};
        case 2: return {UploadState::CreatingSession{}};
        case 3: return {UploadState::Uploading{number(0)}};
        case 4: return {UploadState::Finishing{}};
        case 5: return {UploadState::Completed{}};
        case 6: return {UploadState::Retrying{nested(), number(1), text(2)}};
        case 7: return {UploadState::Paused{nested()}};
        default: return {UploadState::Failed{text(0)}};
    }
}

// The mirror of state_from: slots filled here must be those read there. Retrying leaves slot 0
// unset, for that place belongs to the nested state. States without fields carry the variant
// number alone.
json::TaggedText tagged_from(const UploadState& state) {
    json::TaggedText t;
    t.variant = state.value.index();
    if (const auto* u = state.get<UploadState::Uploading>()) {
        t.values[0] = u->next_chunk_order;
    } else if (const auto* r = state.get<UploadState::Retrying>()) {
        t.nested.push_back(tagged_from(*r->resume_from));
        t.values[1] = r->retry_count;
        t.values[2] = r->last_error;
    } else if (const auto* p = state.get<UploadState::Paused>()) {
        t.nested.push_back(tagged_from(*p->resume_from));
    } else if (const auto* f = state.get<UploadState::Failed>()) {
        t.values[0] = f->reason;
    }
    return t;
}

}  // namespace

// A state that contains another state needs an indirection, so the inner one lives on the heap,
// and even the default constructor allocates one.
NestedUploadState::NestedUploadState() : state_(std::make_unique<UploadState>()) {}
NestedUploadState::NestedUploadState(UploadState state) : state_(std::make_unique<UploadState>(std::move(state))) {}
NestedUploadState::NestedUploadState(const NestedUploadState& other)
    : state_(std::make_unique<UploadState>(*other)) {}
NestedUploadState& NestedUploadState::operator=(const NestedUploadState& other) {
    // The new copy is complete before the old state is released, so assigning from a state nested
    // inside this one also works.
    if (this != &other) state_ = std::make_unique<UploadState>(*other);
    return *this;
}
// Defined where UploadState is a complete type, which unique_ptr needs to delete it.
NestedUploadState::~NestedUploadState() = default;
bool NestedUploadState::operator==(const NestedUploadState& other) const { return *state_ == *other.state_; }

Result<UploadState> parse_upload_state(std::string_view text) {
    auto read = json::read_tagged_text(text, kStateShape);
    if (!read) return fail(fmt::format("Failed to parse UploadState: {}", read.error().message));
    return state_from(*read);
}

std::string upload_state_to_json(const UploadState& state) {
    return json::write_tagged_text(kStateShape, tagged_from(state));
}

// Looks at the outermost state alone: Retrying around Uploading is "retrying". Positions 0 to 4,
// Pending through Finishing, share "active".
std::string_view status_category_for_state(const UploadState& state) {
    switch (state.value.index()) {
        case 5: return "completed";
        case 6: return "retrying";
        case 7: return "paused";
        case 8: return "failed";
        default: return "active";
    }
}

// The copy is deep, so callers can pass on an inner state while the outer one is kept for later
// use.
UploadState clone_upload_state(const UploadState& state) { return state; }

// Meant for logs, not for parsing back. An example result is Retrying { resume_from: Uploading {
// next_chunk_order: 4 }, retry_count: 2, last_error: "timeout" }. Nested states are written by
// recursion, and texts are quoted as JSON strings.
std::string upload_state_log_form(const UploadState& state) {
    const std::string_view name = kStateVariants[state.value.index()].name;
    if (const auto* u = state.get<UploadState::Uploading>())
        return fmt::format("{} {{ next_chunk_order: {} }}", name, u->next_chunk_order);
    if (const auto* r = state.get<UploadState::Retrying>())
        return fmt::format("{} {{ resume_from: {}, retry_count: {}, last_error: {} }}", name,
                           upload_state_log_form(*r->resume_from), r->retry_count, json::quote_json_string(r->last_error));
    if (const auto* p = state.get<UploadState::Paused>())
        return fmt::format("{} {{ resume_from: {} }}", name, upload_state_log_form(*p->resume_from));
    if (const auto* f = state.get<UploadState::Failed>())
        return fmt::format("{} {{ reason: {} }}", name, json::quote_json_string(f->reason));
    return std::string(name);
}

// Null for the two replace targets, which is how reaping tells a new file from a replaced one.
const std::string* UploadTarget::parent_folder_id() const {
    if (const auto* w = get<AddToWorkspace>()) return &w->parent_folder_id;
    if (const auto* s = get<AddToShare>()) return &s->parent_folder_id;
    return nullptr;
}

std::string* UploadTarget::parent_folder_id() {
    return const_cast<std::string*>(std::as_const(*this).parent_folder_id());
}

Result<UploadTarget> parse_upload_target(std::string_view text) {
    auto read = json::read_tagged_text(text, kShape);
    if (!read) return fail(std::move(read.error().message));
    switch (read->variant) {
        case 0: return UploadTarget{make<UploadTarget::AddToWorkspace>(*read)};
        case 1: return UploadTarget{make<UploadTarget::ReplaceInWorkspace>(*read)};
        case 2: return UploadTarget{make<UploadTarget::AddToShare>(*read)};
        default: return UploadTarget{make<UploadTarget::ReplaceInShare>(*read)};
    }
}

std::string serialize_upload_target_json(const UploadTarget& target) {
    json::TaggedText t;
    t.variant = target.value.index();
    // Values go in table order, container id first, and the two spare slots stay empty.
    std::visit(
        [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, UploadTarget::AddToWorkspace>) t.values = {v.workspace_id, v.parent_folder_id, {}, {}};
            else if constexpr (std::is_same_v<V, UploadTarget::ReplaceInWorkspace>) t.values = {v.workspace_id, v.file_id, {}, {}};
            else if constexpr (std::is_same_v<V, UploadTarget::AddToShare>) t.values = {v.share_id, v.parent_folder_id, {}, {}};
            else t.values = {v.share_id, v.file_id, {}, {}};
        },
        target.value);
    return json::write_tagged_text(kShape, t);
}

state::ContainerKey upload_target_container(const UploadTarget& target) {
    if (const auto* w = target.get<UploadTarget::AddToWorkspace>()) return state::ContainerKey::workspace(w->workspace_id);
    if (const auto* w = target.get<UploadTarget::ReplaceInWorkspace>()) return state::ContainerKey::workspace(w->workspace_id);
    if (const auto* s = target.get<UploadTarget::AddToShare>()) return state::ContainerKey::share(s->share_id);
    // The three tests above leave ReplaceInShare as the remaining alternative, so its pointer is
    // used without a check.
    return state::ContainerKey::share(target.get<UploadTarget::ReplaceInShare>()->share_id);
}

}  // namespace quilta::upload
