/*
 * Hands the run mode on to UPDTPreUpdateCheck and returns its status.
 */
#include "updater/mode_pre_check.h"

#include "updater/pre_update_check.h"

int UPDTRunPreCheck() { return UPDTPreUpdateCheck(); }
