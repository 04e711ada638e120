// The default output: for people, on a terminal or in a mail.
#pragma once

#include "times.h"
#include "window.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// The first line: which window the reports are from.
void printWindow(std::string &out, std::optional<Usec> since, std::optional<Usec> until);

// For each place, in the order given: a line with its host (and namespace),
// its reports and the time they cover; a line for each gap; then every
// counter that moved, summed, with its rate per second over the covered
// time, trouble first, then symptoms, unclassed counters and traffic, each
// class by its total, largest first; and what was skipped. `foreign` counts,
// by host, the entries under the identifier sorvex from other units.
void printPlaces(std::string &out, std::vector<PlaceSums> &places,
                 const std::map<std::string, std::uint64_t> &foreign);

// The window held no run of sorvex's units.
void printNoReports(std::string &out, std::optional<Usec> since, std::optional<Usec> until);

// A rate per second with three significant digits, without an exponent
// unless it is below a millionth or above 10^15: "0.00154", "12.5", "3120".
std::string formatRate(double perSecond);
