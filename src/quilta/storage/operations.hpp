// The service calls that change one node of a workspace or share tree, and the path of every
// per-node storage endpoint. The calls keep no state and retry nothing; callers decide what a
// failure means.
#pragma once

#include <string>
#include <string_view>

#include "json/record.hpp"
#include "quilta/api/response.hpp"
#include "runtime/runtime.hpp"

namespace quilta::storage {

enum class ContainerKind { Workspace, Share };

struct ContainerRef {
    ContainerKind kind = ContainerKind::Workspace;
    std::string id;

    static ContainerRef workspace(std::string id) { return {ContainerKind::Workspace, std::move(id)}; }
    static ContainerRef share(std::string id) { return {ContainerKind::Share, std::move(id)}; }
    // "workspace" or "share", the path word and the logged `container`.
    std::string_view word() const { return kind == ContainerKind::Share ? "share" : "workspace"; }
};

// "v1.0/{word}/{container id}/storage/{node id}/{action}"; both ids are escaped as one path
// segment each, the action ("update", "move", "addfile/", "update/", "details/") is kept.
std::string storage_endpoint_path(const ContainerRef& container, std::string_view node_id, std::string_view action);

// {"type":"upload","upload":{"id":"..."}} with the id written as a JSON string.
std::string upload_reference(std::string_view upload_id);

struct AddFileResponseNode {
    std::string id;
    std::string type;
    std::string name;
    std::string parent;

    static auto describe() {
        using namespace quilta::json;
        using N = AddFileResponseNode;
        return record("AddFileResponseNode", field("id", &N::id), field("type", &N::type), field("name", &N::name),
                      field("parent", &N::parent));
    }
};

struct AddFileResponseData {
    AddFileResponseNode node;

    static auto describe() {
        using namespace quilta::json;
        return record("AddFileResponseData", field("node", &AddFileResponseData::node));
    }
};

// A folder made by createfolder, as the service describes it.
struct CreatedFolder {
    std::string id;
    std::string name;
    std::string parent;
    std::string version;
    std::string created;
    std::string modified;
    bool restricted = false;
    bool dmca = false;
    bool locked = false;

    static auto describe() {
        using namespace quilta::json;
        using F = CreatedFolder;
        return record("CreatedFolder", field("id", &F::id), field("name", &F::name), field("parent", &F::parent),
                      field("version", &F::version), field("created", &F::created), field("modified", &F::modified),
                      field("restricted", &F::restricted), field("dmca", &F::dmca), field("locked", &F::locked));
    }
};

struct CreateFolderResponse {
    CreatedFolder node;

    static auto describe() {
        using namespace quilta::json;
        return record("CreateFolderResponse", field("node", &CreateFolderResponse::node));
    }
};

// A transfer answers the node as it now exists in the destination, in the shape addfile answers.
using TransferResponseNode = AddFileResponseNode;
using TransferResponseData = AddFileResponseData;

// The parent is the service's folder id or "root"; the name travels form-encoded in the body.
rt::Task<api::ApiResult<CreatedFolder>> create_folder(std::string access_token, ContainerRef container,
                                                     std::string parent_id, std::string name);
rt::Task<api::ApiVoidResult> delete_node(std::string access_token, ContainerRef container, std::string node_id);
// Moves the node into another container (always mode "move").
rt::Task<api::ApiResult<TransferResponseNode>> transfer(std::string access_token, ContainerRef container,
                                                       std::string node_id, std::string dest_instance,
                                                       std::string dest_parent);
// Asks whether the node is still there; its answer (or the refusal with its status) is all callers read.
rt::Task<api::ApiVoidResult> node_details(std::string access_token, ContainerRef container, std::string node_id);

rt::Task<api::ApiVoidResult> rename(std::string access_token, ContainerRef container, std::string node_id,
                                    std::string new_name);
rt::Task<api::ApiVoidResult> move_node(std::string access_token, ContainerRef container, std::string node_id,
                                       std::string new_parent);
rt::Task<api::ApiVoidResult> note_update(std::string access_token, std::string workspace_id, std::string node_id,
                                         std::string new_name);
rt::Task<api::ApiResult<AddFileResponseData>> addfile(std::string access_token, ContainerRef container,
                                                      std::string parent_folder_id, std::string name,
                                                      std::string upload_id);
rt::Task<api::ApiResult<AddFileResponseData>> update_from_upload(std::string access_token, ContainerRef container,
                                                                 std::string file_id, std::string upload_id);

}  // namespace quilta::storage
