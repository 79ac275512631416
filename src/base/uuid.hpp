// Random version-4 UUIDs from the kernel's random source.
#pragma once

#include <string>

namespace quilta::base {

// Lowercase, hyphenated (36 characters).
std::string random_uuid_v4();

}  // namespace quilta::base
