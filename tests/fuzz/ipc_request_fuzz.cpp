// A message from the window's page, as the bridge receives it: whatever script in the page posts.
// It is read as the bridge reads it, judged by the permission tables and, for the program's own
// commands, its arguments decoded as the dispatcher decodes them.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "context/permissions.hpp"
#include "ipc/catalogue.hpp"
#include "ipc/dispatcher.hpp"

namespace {

using namespace quilta;

template <class... C>
void decode_for(ipc::CommandList<C...>*, const std::string& command, const nlohmann::json& args) {
    ((C::name == command ? (void)ipc::decode_args<C>(command, args) : void()), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto tables = context::build_permission_tables();
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto msg = nlohmann::json::parse(text, nullptr, false);
    if (!msg.is_object() || !msg.contains("id") || !msg["id"].is_number_integer() || !msg.contains("cmd") ||
        !msg["cmd"].is_string())
        return 0;
    const auto key = msg["cmd"].get<std::string>();
    const nlohmann::json args = msg.contains("args") ? msg["args"] : nlohmann::json::object();
    for (bool own : {true, false}) {
        auto admitted = context::decide_access(tables, key, {"main", "main", own});
        if (!admitted) continue;
        if (admitted->global_scope && args.is_object() && args.contains("url") && args["url"].is_string())
            (void)context::check_http_url(*admitted->global_scope, args["url"].get<std::string>());
    }
    if (args.is_object() && args.contains("url") && args["url"].is_string())
        (void)context::check_open_url(tables, args["url"].get<std::string>());
    decode_for(static_cast<ipc::AllCommands*>(nullptr), key, args);
    return 0;
}
