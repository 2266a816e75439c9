// Run mode -a: verification of the recovery patch kept for system migration.
#pragma once

// Reads the recover root of the run options. Returns the exit status.
int UPDTRunRecoverCheck();
