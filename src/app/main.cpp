// Program entry: everything else is reached from the assembled application.
#include <malloc.h>

#include <cstdlib>

#include "app/app_run.hpp"

int main(int argc, char** argv) {
    // Each thread that allocates would get a heap arena of its own and keep there what it freed: a
    // first sync of a large account, its work spread over the runtime's threads, left its peak in
    // a dozen arenas (about a quarter more resident memory at 100,000 files than with two).
    mallopt(M_ARENA_MAX, 2);
    std::exit(quilta::app::run_application(argc, argv));
}
