// The outputs for other tools: one row per report and counter, as JSON (an
// object a line) or CSV (with a header). Their fields, in this order:
//   host       the host whose report it is
//   namespace  the network namespace, "" for the host's own
//   start      where the time the report covers begins (ISO 8601, local
//              time and its offset); JSON null, CSV empty, when unknown
//   end        the report's own time
//   seconds    end - start, in whole seconds as printed; null/empty as start
//   key        the counter, as sorvex prints it
//   delta      how much it moved in that report (a signed 64-bit integer)
//   class      trouble, symptom, unclassed or traffic
#pragma once

#include "runs.h"

#include <cstdint>
#include <string>
#include <string_view>

enum class RowFormat { Json, Csv };

class RowPrinter {
  public:
    explicit RowPrinter(RowFormat format) : format_(format) {}

    // The CSV header line; nothing for JSON.
    void header(std::string &out) const;
    void row(std::string &out, const Run &run, std::string_view key, std::int64_t delta);

  private:
    RowFormat format_;
    // The times of the last run printed, formatted once for all its rows.
    Usec cachedTime_ = -1;
    std::optional<Usec> cachedFrom_;
    std::string start_;
    std::string end_;
    std::string seconds_;
};
