// The registration the FUSE benchmarks mount under: the app's own policies, a bench identity.
#pragma once

#include <filesystem>

#include "platform/cloudfiles/registry.hpp"

namespace quilta::bench {

inline cf::SyncRootInfo sync_root_info(const std::filesystem::path& root) {
    cf::SyncRootInfo info;
    info.id = "com.quilta.desk!S-1-22-1-0!bench@example.com";
    info.display_name_resource = "Quilta";
    info.icon_resource = "quilta.ico,0";
    info.version = "0.6.1";
    info.path = root.string();
    info.hydration_policy = 2;
    info.population_policy = 1;
    info.in_sync_policy = 0x311;
    return info;
}

}  // namespace quilta::bench
