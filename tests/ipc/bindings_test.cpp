/*
 * Holds the generated TypeScript bindings to the command catalogue in two ways. One test compares
 * the committed front-end file byte for byte with fresh generator output; the others look for
 * chosen snippets and for the order of the methods in that output. All of them start from
 * generated(), so they need no running application.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "ipc/catalogue.hpp"
#include "ipc/typescript.hpp"

namespace quilta::ipc {
namespace {

// The registry is handed to the command builder first and to the generator afterwards, so the
// order of these two calls matters.
std::string generated() {
    TypeRegistry registry;
    auto commands = build_command_bindings(registry);
    return generate_typescript(commands, registry);
}

// The front end's committed bindings are the generator's output for the current catalogue:
// a catalogue change without regenerating fails here.
TEST(Bindings, FrontendBindingsMatchTheCatalogue) {
    // Opened in binary mode so that line endings are compared as they are and not translated.
    std::ifstream in(QUILTA_FRONTEND_BINDINGS, std::ios::binary);
    ASSERT_TRUE(in) << "missing " << QUILTA_FRONTEND_BINDINGS;
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), generated()) << "regenerate with quilta_ipc_bindgen " << QUILTA_FRONTEND_BINDINGS;
}

TEST(Bindings, MethodShapesFollowTheCallingConvention) {
    auto ts = generated();
    auto has = [&](std::string_view s) { return ts.find(s) != std::string::npos; };
    // A command with no result awaits the call and returns nothing; the next one returns its value
    // directly, and the one after wraps it in a CommandResult with an error type.
    EXPECT_TRUE(has("  async quitApp(): Promise<void> {\n    await __invoke<null>(\"quit_app\");\n  },"));
    EXPECT_TRUE(has("  async getOrgSettingsUrl(domain: string): Promise<string> {\n"
                    "    return await __invoke<string>(\"get_org_settings_url\", { domain });\n  },"));
    EXPECT_TRUE(has("  async openLocalFolder(containerType: string, containerId: string, parentId: string): "
                    "Promise<CommandResult<string, string>> {\n"
                    "    return __result<string, string>(__invoke<string>(\"open_local_folder\", { containerType, containerId, parentId }));"));
    EXPECT_TRUE(has("async submitErrorReport(description: string, source: ReportSource, reporterEmail: string | null, "
                    "attachedHistory: HistorySubject | null)"));
    EXPECT_TRUE(has("Promise<CommandResult<PlaceholderCoverage | null, string>>"));
    EXPECT_TRUE(has("export type DefaultContentPolicy =\n"));
    EXPECT_TRUE(has("  | \"on_demand\"\n"));
    EXPECT_TRUE(has("  event_id?: string | null;\n"));
    EXPECT_TRUE(has("  workspace_id: string | null;\n"));  // FailedUploadInfo: always present
    EXPECT_TRUE(has("  | \"LoggedOut\";\n"));
    EXPECT_TRUE(has("export type ContainerSyncFault = {"));
    EXPECT_TRUE(has("  rows: FaultRow[];\n"));
    // Every command is one method, in catalogue order.
    std::size_t at = 0;
    // Each search starts where the previous method was found, so a method that is out of order is
    // missed. The "(" keeps a name from matching a longer one that begins with it.
    for (auto name : command_names()) {
        auto pos = ts.find("  async " + lower_camel(name) + "(", at);
        ASSERT_NE(pos, std::string::npos) << name;
        at = pos;
    }
}

}  // namespace
}  // namespace quilta::ipc
