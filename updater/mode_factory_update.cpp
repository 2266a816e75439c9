/*
 * Passes the factory update's result on as the exit status.
 */
#include "updater/mode_factory_update.h"

#include "updater/factory_update.h"

int UPDTRunFactoryUpdate() {
    int blStop = 0;
    return ARDOFactoryUpdate(&blStop);
}
