// The bytes the histories write. Every write adds a segment that opens with a header naming the
// file object, the version and the side ("<<O12.3L>>"), so any file found at the end tells which
// object it is and which version it holds, without asking the engine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quilta::histories {

enum class Side { Local, Remote };

inline constexpr std::size_t kHeaderRoom = 24;

// A segment of `size` bytes (at least its header) for version `version` of object `object`.
std::string segment(int object, int version, Side side, std::size_t size);
// The object the first header names; none for bytes that open with none (an empty file).
std::optional<int> object_of(std::string_view bytes);
// The headers of every segment, "O12.3L O12.4R", for messages.
std::string describe(std::string_view bytes);
// A 64-bit digest of the bytes (FNV-1a over the bytes and their length).
std::uint64_t digest(std::string_view bytes);

}  // namespace quilta::histories
