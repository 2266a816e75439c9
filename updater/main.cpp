// Entry point of the updater.
#include "updater/updater_driver.h"

int main(int argc, char* argv[]) { return UPDTMain(argc, argv); }
