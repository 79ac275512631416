// The command names of the catalogue for the clang build. src/ipc/catalogue.cpp also describes every
// record for the bindings generator, which clang 16 cannot compile; the dispatcher needs only the
// names, taken here from the same list.
#include "ipc/catalogue.hpp"

namespace quilta::ipc {
namespace {

template <class... C>
std::array<std::string_view, kCommandCount> names_of(CommandList<C...>) {
    return {C::name...};
}

}  // namespace

const std::array<std::string_view, kCommandCount>& command_names() {
    static const auto names = names_of(AllCommands{});
    return names;
}

bool is_command_name(std::string_view name) {
    for (auto n : command_names())
        if (n == name) return true;
    return false;
}

}  // namespace quilta::ipc
