/*
 * Appends one JSON object or CSV line per counter to a string the caller owns, and keeps the
 * formatted times of the last run so that its further rows reuse them.
 */
#include "rows.h"

#include "classes.h"
#include "escape.h"

void RowPrinter::header(std::string &out) const
{
    if (format_ == RowFormat::Csv)
        out += "host,namespace,start,end,seconds,key,delta,class\n";
}

void RowPrinter::row(std::string &out, const Run &run, std::string_view key, std::int64_t delta)
{
    const bool json = format_ == RowFormat::Json;
    if (run.Time != cachedTime_ || run.From != cachedFrom_) {
        cachedTime_ = run.Time;
        cachedFrom_ = run.From;
        end_ = isoTime(run.Time);
        if (run.From) {
            start_ = isoTime(*run.From);
            // Each time is cut to whole seconds before the subtraction: from 1.9 s to 3.1 s gives
            // 3 - 1 = 2, not 1.
            seconds_ = std::to_string(run.Time / kUsecPerSecond - *run.From / kUsecPerSecond);
        } else {
            start_ = seconds_ = json ? "null" : "";
        }
        // The quotes go into the kept text, so that an unknown start stays a bare null in the row.
        if (json && run.From)
            start_ = '"' + start_ + '"';
    }
    const std::string_view cls = className(classOf(key));
    if (json) {
        out += "{\"host\":" + jsonString(run.Where->Host) +
               ",\"namespace\":" + jsonString(run.Where->Namespace) + ",\"start\":" + start_ +
               ",\"end\":\"" + end_ + "\",\"seconds\":" + seconds_ + ",\"key\":" + jsonString(key) +
               ",\"delta\":" + std::to_string(delta) + ",\"class\":\"";
        out.append(cls).append("\"}\n");
    } else {
        out += csvField(run.Where->Host) + "," + csvField(run.Where->Namespace) + "," + start_ +
               "," + end_ + "," + seconds_ + "," + csvField(key) + "," + std::to_string(delta) +
               ",";
        out.append(cls).append("\n");
    }
}
