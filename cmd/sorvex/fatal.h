// The one error report a run makes: a time-stamped line on standard error,
// then exit status 1.
#pragma once

#include <string>

// Writes the local date and time ("YYYY/MM/DD HH:MM:SS"), a space and what
// failed to standard error, and ends the process with exit status 1.
[[noreturn]] void fatal(const std::string &what);

// The same for a step that failed with a system error number: "STEP: " and
// the system's description of err ("report: cannot allocate memory").
[[noreturn]] void fatal(const std::string &step, int err);

// The same for a failed operation on a file: "OP PATH: " and the description
// ("open netstat.old: permission denied").
[[noreturn]] void fatal(const char *op, const char *path, int err);
