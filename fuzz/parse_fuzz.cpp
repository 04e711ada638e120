// libFuzzer target for the counters parser. Beyond surviving any input under
// the sanitizers, it checks parseBuf and parseValue against the slow,
// obvious reading in reference.h.
#include "parse.h"
#include "reference.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using reference::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);

    // The whole input as one value field.
    require(parseValue(text) == reference::value(text), "number rule matches the reference");

    const CounterSet got = parseBuf(text);
    reference::Counters gotMap;
    for (const Counter &counter : got) {
        require(got.find(counter) == &counter, "every counter is found under its own key");
        require(gotMap.emplace(counter.key(), counter.Val).second, "every key is held once");
    }
    bool outside = false;
    const reference::Counters want = reference::parse(text, outside);
    require(!outside || got.empty(), "a text outside the layout gives an empty set");
    require(gotMap == want, "parseBuf matches the reference parser");
    return 0;
}
