#include "upload/state.hpp"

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
    return T{std::move(std::get<std::string>(t.values[0])), std::move(std::get<std::string>(t.values[1]))};
}

}  // namespace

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
    return state::ContainerKey::share(target.get<UploadTarget::ReplaceInShare>()->share_id);
}

}  // namespace quilta::upload
