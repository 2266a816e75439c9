#include "appliance.h"
