// What sorvex-history writes, piece by piece: names from the journal as text
// in every output, the class table, rates, and the rows for other tools.
#include "classes.h"
#include "escape.h"
#include "rows.h"
#include "text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>

namespace {

TEST(Escape, NamesAreTextInEveryOutput)
{
    // In is a std::string, not a char pointer, so that the NUL case keeps its length: 5 bytes in,
    // and 7 in CSV with the two quotes.
    const struct {
        std::string In, Shown, Json, Csv, Xml;
    } cases[] = {
        {"web1.example.org", "web1.example.org", "\"web1.example.org\"", "\"web1.example.org\"",
         "web1.example.org"},
        {"a\"b,c", "a\"b,c", "\"a\\\"b,c\"", "\"a\"\"b,c\"", "a&quot;b,c"},
        {"<b>&'", "<b>&'", "\"<b>&'\"", "\"<b>&'\"", "&lt;b&gt;&amp;&apos;"},
        {"a\nb\rc\td", "a\\x0ab\\x0dc\\x09d", "\"a\\u000ab\\u000dc\\u0009d\"", "\"a\nb\rc\td\"",
         "a\\x0ab\\x0dc\\x09d"},
        {"\x1b[31mred", "\\x1b[31mred", "\"\\u001b[31mred\"", "\"\x1b[31mred\"", "\\x1b[31mred"},
        {std::string("nul\0x", 5), "nul\\x00x", "\"nul\\u0000x\"", std::string("\"nul\0x\"", 7),
         "nul\\x00x"},
        {"back\\slash", "back\\\\slash", "\"back\\\\slash\"", "\"back\\slash\"", "back\\\\slash"},
        {"caf\xc3\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93", "\"caf\xc3\xa9 \xe2\x9c\x93\"",
         "\"caf\xc3\xa9 \xe2\x9c\x93\"", "caf\xc3\xa9 \xe2\x9c\x93"},
        // Not UTF-8: a lone byte, a cut sequence, an overlong "/", a surrogate.
        {"\xff\xc3 \xc0\xaf \xed\xa0\x80", "\\xff\\xc3 \\xc0\\xaf \\xed\\xa0\\x80",
         "\"\xef\xbf\xbd\xef\xbf\xbd \xef\xbf\xbd\xef\xbf\xbd "
         "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"",
         "\"\xef\xbf\xbd\xef\xbf\xbd \xef\xbf\xbd\xef\xbf\xbd "
         "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"",
         "\\xff\\xc3 \\xc0\\xaf \\xed\\xa0\\x80"},
        // C1's CSI, a right-to-left override, a line separator, a non-character.
        {"\xc2\x9b\xe2\x80\xae\xe2\x80\xa8\xef\xbf\xbf", "\\u009b\\u202e\\u2028\\uffff",
         "\"\\u009b\xe2\x80\xae\\u2028\xef\xbf\xbf\"",
         "\"\xc2\x9b\xe2\x80\xae\xe2\x80\xa8\xef\xbf\xbf\"", "\\u009b\\u202e\\u2028\\uffff"},
        {"\x7f", "\\x7f", "\"\\u007f\"", "\"\x7f\"", "\\x7f"},
    };
    for (const auto &c : cases) {
        // PrintToString escapes the raw bytes of the input, so a failure message can be read
        // whatever the case holds.
        EXPECT_EQ(shownText(c.In), c.Shown) << testing::PrintToString(c.In);
        EXPECT_EQ(jsonString(c.In), c.Json) << testing::PrintToString(c.In);
        EXPECT_EQ(csvField(c.In), c.Csv) << testing::PrintToString(c.In);
        EXPECT_EQ(xmlText(c.In), c.Xml) << testing::PrintToString(c.In);
    }
}

// A file that does not open fails the test but still yields an empty string. ASSERT_TRUE would not
// compile here, because it returns without a value.
std::string readSource(const std::string &path)
{
    std::ifstream in(std::string(SORVEX_SOURCE_DIR) + "/" + path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return {std::istreambuf_iterator<char>(in), {}};
}

// The text compiled in must match man/counter-classes byte for byte, so a change to one without
// the other fails here.
TEST(Classes, TheTableBuiltInIsTheFileAndReadsWhole)
{
    EXPECT_EQ(kCounterClassesText, readSource("man/counter-classes"));
    const ClassTable table = parseClassTable(kCounterClassesText);
    // Comparing with an empty vector, rather than calling empty(), makes a failure print the
    // problems themselves.
    EXPECT_EQ(table.Problems, std::vector<std::string>{});
    EXPECT_FALSE(table.Rows.empty());
    for (const ClassRow &row : table.Rows)
        EXPECT_EQ(classOf(row.Key), row.Class) << row.Key;
    EXPECT_EQ(classOf("TCP:ListenOverflows"), CounterClass::Trouble);
    EXPECT_EQ(classOf("IP:InOctets"), CounterClass::Traffic);
    // A key the table does not have, even an empty one, gets a class of its own instead of an
    // error.
    EXPECT_EQ(classOf("TCP:NoSuchCounter"), CounterClass::Unclassed);
    EXPECT_EQ(classOf(""), CounterClass::Unclassed);
}

TEST(Classes, EachBadLineOfATableIsNamed)
{
    // A bad line is reported and skipped, and reading goes on. The last line has no newline and
    // must still count.
    const ClassTable table = parseClassTable("# a comment\n"
                                             "TCP:A\ttrouble\tA group\n"
                                             "TCP:B\tbad\tA group\n"
                                             "TCP:C trouble A group\n"
                                             "TCP:D\ttrouble\tA group\textra\n"
                                             "\ttraffic\tA group\n"
                                             "TCP:E\ttraffic\t\n"
                                             "TCP:A\tsymptom\tA group\n"
                                             "# late\n"
                                             "IP:F\tsymptom\tThe IP group");
    ASSERT_EQ(table.Rows.size(), 2U);
    EXPECT_EQ(table.Rows[0].Key, "TCP:A");
    EXPECT_EQ(table.Rows[0].Class, CounterClass::Trouble);
    EXPECT_EQ(table.Rows[0].Group, "A group");
    EXPECT_EQ(table.Rows[1].Key, "IP:F");
    EXPECT_EQ(table.Problems,
              (std::vector<std::string>{"line 3: a class that is not trouble, symptom or traffic",
                                        "line 4: not three fields separated by single TABs",
                                        "line 5: not three fields separated by single TABs",
                                        "line 6: an empty field, or a key with a space",
                                        "line 7: an empty field, or a key with a space",
                                        "line 8: TCP:A a second time",
                                        "line 9: a comment below the first counter"}));
}

TEST(Text, RatesHaveThreeSignificantDigits)
{
    // Trailing zeros are kept to show the precision, except for plain 0. Very small and very large
    // rates take an exponent, but 999.96, which rounds up to four digits, is written 1000 and not
    // 1.00e+03.
    const struct {
        double Rate;
        const char *Want;
    } cases[] = {{0, "0"},           {0.00154321, "0.00154"}, {1, "1.00"},
                 {12.5, "12.5"},     {3120.4, "3120"},        {-0.5, "-0.500"},
                 {1e-7, "1.00e-07"}, {2e15, "2.00e+15"},      {999.96, "1000"}};
    for (const auto &c : cases)
        EXPECT_EQ(formatRate(c.Rate), c.Want) << c.Rate;
}

TEST(Text, CountersComeByClassThenByTotal)
{
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    PlaceSums place;
    place.Where = {"alpha", ""};
    place.Reports = 2;
    place.CoveredFrom = 0;
    place.CoveredTo = 1200 * kUsecPerSecond;
    // Rates are per second covered: 6 over 1200 s is 0.00500/s.
    place.Covered = 1200 * kUsecPerSecond;
    // The keys are added in an order unlike the expected one. Class outranks total, so IP:InOctets
    // comes last despite having by far the largest.
    for (const auto &[key, value] :
         std::vector<std::pair<std::string, std::int64_t>>{{"IP:InOctets", 120000},
                                                           {"TCP:Unknown", 12},
                                                           {"TCP:TCPTimeouts", 3},
                                                           {"TCP:ListenDrops", -2},
                                                           {"TCP:ListenOverflows", 6},
                                                           {"TCP:TCPAbortOnClose", 3}})
        place.Totals[key].add(value);
    std::vector<PlaceSums> places{place};
    std::string out;
    printPlaces(out, places, {});
    EXPECT_EQ(out, "\n"
                   "alpha: 2 reports from 1970-01-01T00:00:00+00:00 to 1970-01-01T00:20:00+00:00, "
                   "1200 s covered\n"
                   "  trouble   TCP:ListenOverflows       6   0.00500/s\n"
                   "  trouble   TCP:TCPAbortOnClose       3   0.00250/s\n"
                   "  trouble   TCP:ListenDrops          -2  -0.00167/s\n"
                   "  symptom   TCP:TCPTimeouts           3   0.00250/s\n"
                   "  unclassed TCP:Unknown              12    0.0100/s\n"
                   "  traffic   IP:InOctets          120000       100/s\n");
}

// TZ is set because rows carry local times. POSIX counts offsets westward, so SVX-05:30 is written
// +05:30.
TEST(Rows, JsonAndCsvRowsCarryEveryField)
{
    ::setenv("TZ", "SVX-05:30", 1);
    ::tzset();
    const Place where{"web\"1", "ci-demo"};
    ::Run run;
    // Run holds only a pointer to its place, which must outlive every row written from it.
    run.Where = &where;
    // The two times are really 599.000002 s apart. The expected 600 holds only if each is cut to
    // the whole second before subtracting, which keeps seconds in step with the start and end
    // shown.
    run.From = 1765850400 * kUsecPerSecond + 999999;
    run.Time = 1765851000 * kUsecPerSecond + 1;
    RowPrinter json(RowFormat::Json);
    RowPrinter csv(RowFormat::Csv);
    std::string out;
    // JSON rows name their own fields, so the header adds nothing to the output.
    json.header(out);
    // The smallest 64-bit value is written as a subtraction because 9223372036854775808 does not
    // fit a signed literal.
    json.row(out, run, "TCP:ListenOverflows", -9223372036854775807 - 1);
    EXPECT_EQ(
        out,
        "{\"host\":\"web\\\"1\",\"namespace\":\"ci-demo\",\"start\":\"2025-12-16T07:30:00+05:30\","
        "\"end\":\"2025-12-16T07:40:00+05:30\",\"seconds\":600,\"key\":\"TCP:ListenOverflows\","
        "\"delta\":-9223372036854775808,\"class\":\"trouble\"}\n");
    out.clear();
    csv.header(out);
    // Without a start there is no duration either, so CSV leaves both fields bare and empty,
    // unlike the empty namespace, which is quoted. JSON writes null for both.
    run.From.reset();
    const Place own{"alpha", ""};
    run.Where = &own;
    csv.row(out, run, "TCP:New", 3);
    EXPECT_EQ(out, "host,namespace,start,end,seconds,key,delta,class\n"
                   "\"alpha\",\"\",,2025-12-16T07:40:00+05:30,,\"TCP:New\",3,unclassed\n");
    out.clear();
    json.row(out, run, "TCP:New", 3);
    EXPECT_NE(out.find("\"namespace\":\"\",\"start\":null,"), std::string::npos) << out;
    EXPECT_NE(out.find("\"seconds\":null,"), std::string::npos) << out;
}

} // namespace
