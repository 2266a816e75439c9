// Compiled against one layer's include root by the layering tests: only a
// layer that depends on the engine may see the engine's headers.
#include "updater/cli/dispatch.h"

int main(int argc, char* argv[]) { return UPDTMain(argc, argv); }
