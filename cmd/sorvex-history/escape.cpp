/*
 * Rewrites untrusted names so that they stay plain text in a terminal, JSON, CSV or XML. All the
 * forms rest on decodeUtf8, which takes one sequence off the front or reports that there is none.
 * shownText writes bad bytes as escapes, while JSON and CSV go through withReplacement, which
 * substitutes U+FFFD and leaves valid characters to a callback. xmlText works on the output of
 * shownText, so control characters are gone before entities are added.
 */
#include "escape.h"

#include <cstdint>

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The length of the UTF-8 sequence at the front of text and its code point,
// or 0 when it is not one (too short, overlong, a surrogate, past U+10FFFF).
std::size_t decodeUtf8(std::string_view text, std::uint32_t &point)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // Needs at least one byte; the loops that call this stop at empty text.
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    std::uint32_t min = 0;
    if (lead < 0x80) {
        point = lead;
        return 1;
    }
    // 0xc0 and 0xc1 could only begin overlong forms, and leads above 0xf4 only points past
    // U+10FFFF.
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        point = lead & 0x1fU;
        min = 0x80;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        point = lead & 0x0fU;
        min = 0x800;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        point = lead & 0x07U;
        min = 0x10000;
    } else {
        return 0;
    }
    if (text.size() < length)
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xc0U) != 0x80)
            return 0;
        // Each continuation byte adds six bits: e2 80 a8 goes from 0x2 to 0x80 to 0x2028.
        point = point << 6U | (byte(i) & 0x3fU);
    }
    // The lead byte alone does not rule these out: e0 80 af decodes to 0x2f, below the 0x800 that
    // three bytes must reach, and ed a0 80 to the surrogate 0xd800.
    if (point < min || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff))
        return 0;
    return length;
}

// Characters that move or break what follows them on a terminal or a page,
// and the two that are not characters at all (nor allowed in XML).
bool shownAsCode(std::uint32_t point)
{
    return (point >= 0x80 && point <= 0x9f) || point == 0x200e || point == 0x200f ||
           point == 0x2028 || point == 0x2029 || (point >= 0x202a && point <= 0x202e) ||
           (point >= 0x2066 && point <= 0x2069) || point == 0xfffe || point == 0xffff;
}

// Writes exactly `digits` digits, highest first: 0x85 with 4 gives 0085. Higher bits of a larger
// value are dropped.
void appendHex(std::string &out, std::uint32_t value, int digits)
{
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        out += kHex[(value >> static_cast<unsigned>(shift)) & 0xfU];
}

// Valid UTF-8 through `keep`, each other byte as U+FFFD.
template <typename Keep> std::string withReplacement(std::string_view text, Keep keep)
{
    std::string out;
    out.reserve(text.size() + 2);
    while (!text.empty()) {
        std::uint32_t point = 0;
        const std::size_t length = decodeUtf8(text, point);
        if (length == 0) {
            out += "\xef\xbf\xbd";
            // Moves on by one byte, not by the length the lead promised, so a valid character
            // right after a broken one is still found.
            text.remove_prefix(1);
            continue;
        }
        keep(out, text.substr(0, length), point);
        text.remove_prefix(length);
    }
    return out;
}

} // namespace

std::string shownText(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        std::uint32_t point = 0;
        const std::size_t length = decodeUtf8(text, point);
        // C0 characters and DEL are one byte long, so the front byte is the whole character here,
        // as it is for a byte that does not decode.
        if (length == 0 || point < 0x20 || point == 0x7f) {
            out += "\\x";
            appendHex(out, static_cast<unsigned char>(text.front()), 2);
            text.remove_prefix(1);
            continue;
        }
        // Without the doubling, a name holding the four characters \x0a would look the same as one
        // holding a newline.
        if (point == '\\') {
            out += "\\\\";
        } else if (shownAsCode(point)) {
            // Four digits are enough, since shownAsCode picks nothing above U+FFFF.
            out += "\\u";
            appendHex(out, point, 4);
        } else {
            out += text.substr(0, length);
        }
        text.remove_prefix(length);
    }
    return out;
}

std::string jsonString(std::string_view text)
{
    return '"' +
           withReplacement(text,
                           [](std::string &out, std::string_view bytes, std::uint32_t point) {
                               if (point == '"' || point == '\\') {
                                   out += '\\';
                                   out += static_cast<char>(point);
                               } else if (point < 0x20 || (point >= 0x7f && point <= 0x9f) ||
                                          point == 0x2028 || point == 0x2029) {
                                   out += "\\u";
                                   appendHex(out, point, 4);
                               } else {
                                   out += bytes;
                               }
                           }) +
           '"';
}

std::string csvField(std::string_view text)
{
    return '"' +
           withReplacement(text,
                           [](std::string &out, std::string_view bytes, std::uint32_t point) {
                               out += bytes;
                               if (point == '"')
                                   out += '"';
                           }) +
           '"';
}

std::string xmlText(std::string_view text)
{
    std::string out;
    // Going byte by byte is sound because no byte of a multi-byte UTF-8 character equals an ASCII
    // one. A single pass also keeps the & of an added entity from being escaped again.
    for (const char c : shownText(text)) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            out += c;
        }
    }
    return out;
}
