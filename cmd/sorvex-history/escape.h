// Names from the journal as each output must write them. A host, namespace
// or counter name is whatever an entry said (on a central host, any admitted
// host can send any field), so it is text: it never ends a line, starts a
// field, opens a tag or drives a terminal.
#pragma once

#include <string>
#include <string_view>

// For people, on a terminal or in the picture: UTF-8 as it is, but each
// control character (C0, DEL, C1) and each byte that is not UTF-8 as \xNN
// (\u0085 for C1, for the characters that reorder or break lines: U+2028,
// U+2029, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069, and for the
// non-characters U+FFFE and U+FFFF), and a backslash as \\, so that nothing
// shown can be mistaken for anything else.
std::string shownText(std::string_view text);

// A JSON string, quotes included: ", \ and control characters (C0, DEL and
// C1) escaped as JSON escapes them, U+2028 and U+2029 too; each byte that is
// not UTF-8 becomes U+FFFD, since JSON is UTF-8.
std::string jsonString(std::string_view text);

// A CSV field, always quoted (RFC 4180): a " doubled; line ends and commas
// stay, inside the quotes; each byte that is not UTF-8 becomes U+FFFD.
std::string csvField(std::string_view text);

// XML character data and attribute values: shownText, then &, <, >, " and '
// as entities (XML admits no control character but TAB and line ends).
std::string xmlText(std::string_view text);
