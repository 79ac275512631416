// Every benchmark names the build type it was compiled with before it measures anything, so a
// figure from an unoptimised tree is not mistaken for one of the program users run.
#include <cstdio>

namespace {

const bool kBuildTypeNoted = [] {
    std::fprintf(stderr, "benchmark build type: %s\n", QUILTA_BUILD_TYPE);
    return true;
}();

}  // namespace
