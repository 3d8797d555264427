// tessora-desktop: everything it needs at start is fixed when it is built.
#include "desktop/build_args.h"
#include "desktop/main.h"

namespace {
constexpr const char* buildArgs = TESSORA_DESKTOP_BUILD_ARGS;
}

int main() { return desktop::Run(buildArgs); }
