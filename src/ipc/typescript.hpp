// Generates the front end's TypeScript bindings (the `commands` object and every record type)
// from the command catalogue. Run at build time by quilta_ipc_bindgen; never at run time.
#pragma once

#include <string>
#include <vector>

#include "ipc/description.hpp"

namespace quilta::ipc {

// The whole module text. `bridge_import` is the module the generated code imports `invoke` from.
std::string generate_typescript(const std::vector<CommandDescription>& commands, const TypeRegistry& registry,
                                std::string_view bridge_import = "./ipc");

// The TypeScript form of one type expression ("number", "string | null", "EventEntry[]").
std::string typescript_type(const TypeDescription& type, const TypeRegistry& registry);

}  // namespace quilta::ipc
