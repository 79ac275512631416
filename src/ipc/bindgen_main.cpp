// Prints the front end's TypeScript bindings generated from the command catalogue, or writes them
// to the file named by the first argument (left untouched when the text is unchanged, so the
// front-end build is not re-run needlessly).
#include <fstream>
#include <iostream>
#include <sstream>

#include "ipc/catalogue.hpp"
#include "ipc/typescript.hpp"

int main(int argc, char** argv) {
    quilta::ipc::TypeRegistry registry;
    auto commands = quilta::ipc::build_command_bindings(registry);
    auto text = quilta::ipc::generate_typescript(commands, registry);
    if (argc < 2) {
        std::cout << text;
        return 0;
    }
    {
        std::ifstream in(argv[1], std::ios::binary);
        std::stringstream current;
        current << in.rdbuf();
        if (in && current.str() == text) return 0;
    }
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) {
        std::cerr << "quilta_ipc_bindgen: cannot write " << argv[1] << "\n";
        return 1;
    }
    return 0;
}
