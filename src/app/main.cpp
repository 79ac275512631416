// Program entry: everything else is reached from the assembled application.
#include <cstdlib>

#include "app/app_run.hpp"

int main(int argc, char** argv) { std::exit(quilta::app::run_application(argc, argv)); }
