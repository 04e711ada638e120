#include "window.h"

#include <algorithm>
#include <limits>

void Total::add(std::int64_t value)
{
    // The value's 128-bit two's complement is its low word and 64 copies of
    // its sign; the carry out of the low words goes into the high one.
    const auto low = static_cast<std::uint64_t>(value);
    const std::uint64_t sum = low_ + low;
    high_ += (value < 0 ? ~std::uint64_t{0} : 0) + (sum < low_ ? 1 : 0);
    low_ = sum;
}

std::pair<std::uint64_t, std::uint64_t> Total::magnitude() const
{
    if (!negative())
        return {high_, low_};
    // Two's complement: complement, and add one, which carries into the
    // high word only when the low one was zero.
    const std::uint64_t carry = low_ == 0 ? 1 : 0;
    return {~high_ + carry, ~low_ + 1};
}

int Total::compare(const Total &other) const
{
    const auto high = static_cast<std::int64_t>(high_);
    const auto otherHigh = static_cast<std::int64_t>(other.high_);
    if (high != otherHigh)
        return high < otherHigh ? -1 : 1;
    if (low_ != other.low_)
        return low_ < other.low_ ? -1 : 1;
    return 0;
}

std::string Total::decimal() const
{
    const auto [high, low] = magnitude();
    // Long division by ten, 32 bits at a time.
    std::uint32_t limbs[4] = {
        static_cast<std::uint32_t>(high >> 32U), static_cast<std::uint32_t>(high),
        static_cast<std::uint32_t>(low >> 32U), static_cast<std::uint32_t>(low)};
    std::string digits;
    do {
        std::uint64_t rest = 0;
        for (std::uint32_t &limb : limbs) {
            const std::uint64_t part = rest << 32U | limb;
            limb = static_cast<std::uint32_t>(part / 10);
            rest = part % 10;
        }
        digits += static_cast<char>('0' + rest);
    } while ((limbs[0] | limbs[1] | limbs[2] | limbs[3]) != 0);
    if (negative())
        digits += '-';
    std::reverse(digits.begin(), digits.end());
    return digits;
}

double Total::approximate() const
{
    // From the magnitude, so that a small negative sum is not lost between
    // two large words.
    const auto [high, low] = magnitude();
    const double size =
        static_cast<double>(high) * 18446744073709551616.0 + static_cast<double>(low);
    return negative() ? -size : size;
}

Receiver WindowSums::receiver()
{
    Receiver receiver;
    receiver.Moved = [this](const Run &run, std::string_view key, std::int64_t delta) {
        PlaceSums &place = placeOf(*run.Where);
        auto total = place.Totals.find(key);
        if (total == place.Totals.end())
            total = place.Totals.emplace(std::string(key), Total{}).first;
        total->second.add(delta);
    };
    receiver.Ran = [this](const Run &run) {
        PlaceSums &place = placeOf(*run.Where);
        Gap gap;
        gap.Time = gap.LastTime = run.Time;
        if (run.Kind == RunKind::Report) {
            ++place.Reports;
            if (run.From) {
                // Runs of one unit follow each other, so their times add up
                // to no more than the time between the first and the last;
                // forged times out of order could pass the limit: it holds.
                const Usec span = run.Time - *run.From;
                place.Covered = span > std::numeric_limits<Usec>::max() - place.Covered
                                    ? std::numeric_limits<Usec>::max()
                                    : place.Covered + span;
                place.CoveredFrom = std::min(place.CoveredFrom.value_or(*run.From), *run.From);
            }
            place.CoveredTo = std::max(place.CoveredTo.value_or(run.Time), run.Time);
            place.CoveredFrom = std::min(place.CoveredFrom.value_or(run.Time), run.Time);
            place.GapOpen = false;
            if (run.From && !run.Late)
                return;
            gap.What = run.From ? Gap::Late : Gap::Unknown;
            gap.From = run.Previous;
        } else if (run.Kind == RunKind::First) {
            gap.What = Gap::FirstRun;
            gap.From = run.Previous;
        } else {
            gap.What = Gap::Failed;
            gap.From = run.Previous;
            gap.Failure = run.Failure;
        }
        if (place.GapOpen && !place.Gaps.empty() && place.Gaps.back().What == gap.What &&
            place.Gaps.back().Failure == gap.Failure && gap.What != Gap::Late) {
            Gap &last = place.Gaps.back();
            last.LastTime = gap.Time;
            ++last.Count;
            return;
        }
        place.Gaps.push_back(std::move(gap));
        place.GapOpen = true;
    };
    receiver.Skipped = [this](const Place &where, Skip why) {
        if (why == Skip::NotSorvexUnit)
            ++foreign_[where.Host];
        else
            ++placeOf(where).SkippedLines;
    };
    return receiver;
}

PlaceSums &WindowSums::placeOf(const Place &where)
{
    // Lines come run by run: mostly the place of the line before.
    if (last_ != nullptr && last_->Where.Host == where.Host &&
        last_->Where.Namespace == where.Namespace)
        return *last_;
    auto found = places_.find({where.Host, where.Namespace});
    if (found == places_.end()) {
        PlaceSums sums;
        sums.Where = where;
        found = places_.emplace(std::make_pair(where.Host, where.Namespace), std::move(sums)).first;
    }
    last_ = &found->second;
    return *last_;
}

std::vector<PlaceSums> WindowSums::take()
{
    std::vector<PlaceSums> taken;
    taken.reserve(places_.size());
    for (auto &[where, sums] : places_)
        taken.push_back(std::move(sums));
    places_.clear();
    last_ = nullptr;
    return taken;
}

std::map<std::string, std::uint64_t> WindowSums::takeForeign()
{
    return std::exchange(foreign_, {});
}
