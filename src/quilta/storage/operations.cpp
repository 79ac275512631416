/*
 * Wraps the storage calls on single nodes: create, delete, transfer, rename, move, and attaching
 * finished uploads. Most follow one path: build the endpoint from the container and node, open a
 * log span with the ids, send a form with the bearer token, and pass the answer through a helper
 * that logs a refusal and hands the result back unchanged. There is no retrying here; an error
 * goes straight to the caller. The functions share no state beyond the logger, so they can be
 * called in any order.
 */
#include "quilta/storage/operations.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "quilta/api/endpoints/encode.hpp"
#include "quilta/api/request.hpp"

namespace quilta::storage {
namespace {

log::Logger operations_log("quilta_desktop_lib::storage");

using Form = std::vector<std::pair<std::string, std::string>>;

// Adds the bearer token to a form request, so the calls that post a form differ only in path and
// fields.
api::RequestBuilder form_post(const std::string& path, const Form& form, const std::string& access_token) {
    auto builder = api::post_form_api_request(path, form);
    builder.bearer_auth(access_token);
    return builder;
}

// A refusal by the service logs the call's one warning; other failures were logged by the client.
template <class R>
R warn_on_refusal(R answer, const log::Span& span, const char* message, log::Fields fields) {
    // Only an error reported by the service carries a code and text; api() is dereferenced below
    // on the strength of this test.
    if (!answer && answer.error().is_api()) {
        const api::ApiError& e = *answer.error().api();
        // The list is this function's own copy, so the error details can be appended without
        // touching the caller's fields.
        fields.push_back({"error_code", e.code});
        fields.push_back({"error_text", e.text});
        operations_log.warn(span, message, std::move(fields));
    }
    return answer;
}

// Builds a new list at each call. The callers move one into the span and need another for the
// warning, so a single list could not serve both.
log::Fields container_fields(const std::string& path, const ContainerRef& c) {
    return {{"endpoint", path}, {"container", std::string(c.word())}, {"container_id", c.id}};
}

}  // namespace

// Ids are encoded one segment at a time, so a slash inside an id cannot add a path level. The
// action goes in as given, which keeps the trailing slash of "details/" or "addfile/"; a caller
// may also append a query, as folder_list does.
std::string storage_endpoint_path(const ContainerRef& container, std::string_view node_id, std::string_view action) {
    return fmt::format("v1.0/{}/{}/storage/{}/{}", container.word(), api::encode_path_segment(container.id),
                       api::encode_path_segment(node_id), action);
}

std::string upload_reference(std::string_view upload_id) {
    // Doubled braces are literal ones to fmt. The id goes through the JSON writer, which adds the
    // quotes and escapes special characters: upload id u1 becomes "u1" inside the inner object.
    return fmt::format(R"({{"type":"upload","upload":{{"id":{}}}}})", json::write_compact(json::Json(std::string(upload_id))));
}

// The arguments are taken by value, here and in the other calls, so that they live in the
// coroutine and stay valid across co_await, even if the caller's strings are gone by then.
rt::Task<api::ApiResult<CreatedFolder>> create_folder(std::string access_token, ContainerRef container,
                                                     std::string parent_id, std::string name) {
    const std::string path = storage_endpoint_path(container, parent_id, "createfolder");
    log::Fields fields = container_fields(path, container);
    fields.push_back({"parent_node_id", parent_id});
    fields.push_back({"name", name});
    log::Span span("create_folder", std::move(fields));
    const Form form{{"name", name}};
    auto answer = co_await api::send_api_call<CreateFolderResponse>(form_post(path, form, access_token));
    auto checked = warn_on_refusal(std::move(answer), span, "Failed to create folder", container_fields(path, container));
    // The response wraps the folder in a node member, so the error has to be passed on separately
    // before the node can be unwrapped.
    if (!checked) co_return tl::unexpected(std::move(checked.error()));
    co_return std::move(checked->node);
}

rt::Task<api::ApiVoidResult> delete_node(std::string access_token, ContainerRef container, std::string node_id) {
    const std::string path = storage_endpoint_path(container, node_id, "delete");
    log::Fields fields = container_fields(path, container);
    fields.push_back({"node_id", node_id});
    log::Span span("delete", std::move(fields));
    // The one call here that uses the DELETE method. It carries no form, so the builder is set up
    // by hand, with its own accept header.
    auto builder = api::build_api_request(path, "DELETE");
    builder.header("accept", "application/json");
    builder.bearer_auth(access_token);
    auto answer = co_await api::send_api_call_value(std::move(builder));
    // The first field list was moved into the span, so the warning gets a fresh one, again with
    // the node id.
    log::Fields warn = container_fields(path, container);
    warn.push_back({"node_id", node_id});
    co_return warn_on_refusal(std::move(answer), span, "Failed to delete node", std::move(warn));
}

// Moves a node to a place named by both an instance and a parent, whereas move_node sends only a
// parent. As in create_folder, the node is taken out of its wrapper on success.
rt::Task<api::ApiResult<TransferResponseNode>> transfer(std::string access_token, ContainerRef container,
                                                       std::string node_id, std::string dest_instance,
                                                       std::string dest_parent) {
    const std::string path = storage_endpoint_path(container, node_id, "transfer");
    log::Fields fields = container_fields(path, container);
    fields.push_back({"node_id", node_id});
    fields.push_back({"dest_instance", dest_instance});
    fields.push_back({"dest_parent", dest_parent});
    log::Span span("transfer", std::move(fields));
    // The mode is fixed to "move"; this function gives callers no way to choose another.
    const Form form{{"instance", dest_instance}, {"parent", dest_parent}, {"mode", "move"}};
    auto answer = co_await api::send_api_call<TransferResponseData>(form_post(path, form, access_token));
    auto checked = warn_on_refusal(std::move(answer), span, "Failed to transfer node", container_fields(path, container));
    if (!checked) co_return tl::unexpected(std::move(checked.error()));
    co_return std::move(checked->node);
}

// Asks for a node's details but returns no data from them, so the caller learns only whether the
// call succeeded. It opens no span and logs no warning, so reporting a refusal is left to the
// caller.
rt::Task<api::ApiVoidResult> node_details(std::string access_token, ContainerRef container, std::string node_id) {
    const std::string path = storage_endpoint_path(container, node_id, "details/");
    auto builder = api::build_json_api_request(path);
    builder.bearer_auth(access_token);
    co_return co_await api::send_api_call_value(std::move(builder));
}

rt::Task<api::ApiVoidResult> rename(std::string access_token, ContainerRef container, std::string node_id,
                                    std::string new_name) {
    // Shares the "update" action with update_from_upload, which adds a trailing slash. The form
    // tells them apart as well: a "name" field here renames, a "from" field there names an upload.
    const std::string path = storage_endpoint_path(container, node_id, "update");
    log::Fields fields = container_fields(path, container);
    fields.push_back({"node_id", node_id});
    fields.push_back({"name", new_name});
    log::Span span("rename", std::move(fields));
    const Form form{{"name", new_name}};
    auto answer = co_await api::send_api_call_value(form_post(path, form, access_token));
    co_return warn_on_refusal(std::move(answer), span, "Failed to rename node", container_fields(path, container));
}

rt::Task<api::ApiVoidResult> move_node(std::string access_token, ContainerRef container, std::string node_id,
                                       std::string new_parent) {
    const std::string path = storage_endpoint_path(container, node_id, "move");
    log::Fields fields = container_fields(path, container);
    fields.push_back({"node_id", node_id});
    fields.push_back({"new_parent", new_parent});
    log::Span span("move_node", std::move(fields));
    // Only the new parent is sent; the container in the path is the one the node is already in.
    const Form form{{"parent", new_parent}};
    auto answer = co_await api::send_api_call_value(form_post(path, form, access_token));
    co_return warn_on_refusal(std::move(answer), span, "Failed to move node", container_fields(path, container));
}

rt::Task<api::ApiVoidResult> note_update(std::string access_token, std::string workspace_id, std::string node_id,
                                         std::string new_name) {
    // Takes a bare workspace id instead of a ContainerRef, so the path is written out here, with
    // both ids encoded as storage_endpoint_path does.
    const std::string path = fmt::format("v1.0/workspace/{}/storage/{}/updatenote", api::encode_path_segment(workspace_id),
                                         api::encode_path_segment(node_id));
    log::Span span("note_update",
                   {{"endpoint", path}, {"workspace_id", workspace_id}, {"node_id", node_id}, {"name", new_name}});
    const Form form{{"name", new_name}};
    auto answer = co_await api::send_api_call_value(form_post(path, form, access_token));
    // Passes no fields of its own, so the warning holds just the error code and text; the endpoint
    // and ids are in the span.
    co_return warn_on_refusal(std::move(answer), span, "Failed to rename workspace note", {});
}

// Adds an already uploaded file to a folder. No file content passes through here: the form holds
// the name and a JSON reference to the upload, so the upload id must exist before this call.
rt::Task<api::ApiResult<AddFileResponseData>> addfile(std::string access_token, ContainerRef container,
                                                      std::string parent_folder_id, std::string name,
                                                      std::string upload_id) {
    const std::string from = upload_reference(upload_id);
    const std::string path = storage_endpoint_path(container, parent_folder_id, "addfile/");
    log::Fields fields = container_fields(path, container);
    fields.push_back({"parent_folder_id", parent_folder_id});
    fields.push_back({"name", name});
    fields.push_back({"upload_id", upload_id});
    log::Span span("addfile", std::move(fields));
    const Form form{{"name", name}, {"from", from}};
    auto answer = co_await api::send_api_call<AddFileResponseData, api::Members::Unique>(form_post(path, form, access_token));
    co_return warn_on_refusal(std::move(answer), span, "Failed to add file to storage", container_fields(path, container));
}

// Points an existing file at an uploaded content. The path names the file itself rather than its
// parent folder, and no name is sent, in contrast to addfile.
rt::Task<api::ApiResult<AddFileResponseData>> update_from_upload(std::string access_token, ContainerRef container,
                                                                 std::string file_id, std::string upload_id) {
    const std::string from = upload_reference(upload_id);
    const std::string path = storage_endpoint_path(container, file_id, "update/");
    log::Fields fields = container_fields(path, container);
    fields.push_back({"file_id", file_id});
    fields.push_back({"upload_id", upload_id});
    log::Span span("update_from_upload", std::move(fields));
    const Form form{{"from", from}};
    auto answer = co_await api::send_api_call<AddFileResponseData, api::Members::Unique>(form_post(path, form, access_token));
    // The warning repeats only the endpoint and container; the file and upload ids are found in
    // the span passed with it.
    co_return warn_on_refusal(std::move(answer), span, "Failed to update file from upload session", container_fields(path, container));
}

}  // namespace quilta::storage
