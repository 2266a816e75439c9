// Entry point of the updater.
#include "updater/cli/dispatch.h"

int main(int argc, char* argv[]) { return UPDTMain(argc, argv); }
