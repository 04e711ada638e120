// ARCHITECTURE.md, the map for whoever changes sorvex, names the code as it
// is: its tables have a row for every file of cmd/sorvex and of
// cmd/sorvex-history and for no other, and every name it gives in backticks
// where it follows a run of either and states the invariants is a name in
// the code or the tests, so that a rename cannot leave the map pointing at
// nothing.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << "cannot read " << path;
    return {std::istreambuf_iterator<char>(in), {}};
}

const fs::path kSource = SORVEX_SOURCE_DIR;

// The part of the map under a heading, up to the next heading of its level.
std::string mapPart(const std::string &heading)
{
    const std::string map = readFile(kSource / "ARCHITECTURE.md");
    const std::size_t from = map.find("\n## " + heading + "\n");
    EXPECT_NE(from, std::string::npos) << "ARCHITECTURE.md has no part \"" << heading << "\"";
    if (from == std::string::npos)
        return {};
    return map.substr(from, map.find("\n## ", from + 1) - from);
}

bool isIdentifierChar(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// Whether name occurs in text as a whole identifier.
bool hasIdentifier(const std::string &text, const std::string &name)
{
    for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
        const std::size_t end = at + name.size();
        if ((at == 0 || !isIdentifierChar(text[at - 1])) &&
            (end == text.size() || !isIdentifierChar(text[end])))
            return true;
    }
    return false;
}

TEST(Map, HasARowForEveryFileOfEachProgram)
{
    for (const auto &[dir, heading] :
         {std::pair<std::string, std::string>{"cmd/sorvex", "One run, file by file"},
          {"cmd/sorvex-history", "sorvex-history, file by file"}}) {
        std::set<std::string> files;
        for (const auto &entry : fs::directory_iterator(kSource / dir))
            files.insert(entry.path().filename().string());

        std::set<std::string> named;
        const std::string part = mapPart(heading);
        const std::regex row("\\n\\| (`[^|]*)\\|");
        const std::regex file("`([A-Za-z0-9_-]+\\.(h|cpp))`");
        for (auto r = std::sregex_iterator(part.begin(), part.end(), row);
             r != std::sregex_iterator(); ++r) {
            const std::string cell = (*r)[1];
            for (auto f = std::sregex_iterator(cell.begin(), cell.end(), file);
                 f != std::sregex_iterator(); ++f)
                named.insert((*f)[1]);
        }

        for (const std::string &name : files)
            EXPECT_EQ(named.count(name), 1U) << dir << "/" << name << " has no row in the map";
        for (const std::string &name : named)
            EXPECT_EQ(files.count(name), 1U)
                << "the map has a row for " << name << ", which " << dir << " does not have";
    }
}

TEST(Map, NamesOnlyWhatTheCodeHas)
{
    // The names to look in: the code, its build, the fuzz targets and the
    // tests, but for this file, which names some in its comments.
    std::string code = readFile(kSource / "CMakeLists.txt");
    for (const char *dir : {"cmd/sorvex", "cmd/sorvex-history", "fuzz", "tests"})
        for (const auto &entry : fs::directory_iterator(kSource / dir))
            if (entry.is_regular_file() && entry.path().filename() != "map_test.cpp")
                code += readFile(entry.path());

    // `parseBuf`, `Counter::key`; not `netstat.old` or `KEY VALUE`.
    const std::regex name("`([A-Za-z_][A-Za-z0-9_]*)(::([A-Za-z_][A-Za-z0-9_]*))?`");
    for (const char *heading :
         {"One run, file by file", "sorvex-history, file by file", "Invariants"}) {
        const std::string part = mapPart(heading);
        for (auto m = std::sregex_iterator(part.begin(), part.end(), name);
             m != std::sregex_iterator(); ++m)
            for (const int group : {1, 3})
                if ((*m)[group].matched) {
                    EXPECT_TRUE(hasIdentifier(code, (*m)[group]))
                        << (*m)[0] << " in the map's \"" << heading
                        << "\" is not a name in the code or the tests";
                }
    }
}

} // namespace
