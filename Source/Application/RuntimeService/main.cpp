#include <cstdio>

// The runtime's service and session-worker modes are wired in here as they land.
int main(int, char**) {
    std::fprintf(stderr, "KORVELTessaryVIVErodoro: no runtime mode is available in this build yet.\n");
    return 64;
}
