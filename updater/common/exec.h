// Running the standard tools for the engine from argument vectors.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Runs argv[0] (an absolute path) with the vector and waits. 0 when it
// exited with status 0; -1 otherwise, also when it could not be started or
// ended by a signal, with the line "failed to execute cmd=[...]" logged.
// With szOutFile its standard output goes to that file (created or
// truncated, never through a symbolic link); other streams are inherited.
[[nodiscard]] int UPDTExecute(const std::vector<std::string>& argv, const char* szOutFile = nullptr);

// Runs argv[0] (an absolute path) with the vector and waits: standard output
// on szOutFile when given (created or truncated, never through a symbolic
// link), standard output and error on "/dev/null" when quiet, otherwise
// inherited. The raw wait status, or -1 when it could not be started.
int UPDTSpawnWait(const std::vector<std::string>& argv, const char* szOutFile = nullptr, bool quiet = false);

// The argument vector as one line, for log texts.
std::string UPDTCommandText(const std::vector<std::string>& argv);
