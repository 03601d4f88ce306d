// The README, the format pages and the manual page list the same options and
// messages.
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> lines_of(const char *path)
{
    std::ifstream file(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The lines of a section: from its heading to the next of the same kind.
std::vector<std::string> section(const std::vector<std::string> &lines, const std::string &heading,
                                 const std::string &next_prefix)
{
    std::vector<std::string> out;
    bool inside = false;
    for (const std::string &line : lines) {
        if (line == heading) {
            inside = true;
            continue;
        }
        if (inside && line.rfind(next_prefix, 0) == 0) {
            break;
        }
        if (inside) {
            out.push_back(line);
        }
    }
    return out;
}

// In a README table row, the text between its first two backticks.
std::string first_quoted(const std::string &row)
{
    size_t from = row.find('`');
    size_t to = row.find('`', from + 1);
    return row.substr(from + 1, to - from - 1);
}

// Roff text as it reads: escaped hyphens, quotes and the like resolved.
std::string unescaped(const std::string &roff)
{
    std::string text;
    for (size_t i = 0; i < roff.size(); i++) {
        if (roff.compare(i, 2, "\\-") == 0) {
            text += '-';
            i++;
        } else if (roff.compare(i, 4, "\\(aq") == 0) {
            text += '\'';
            i += 3;
        } else if (roff.compare(i, 4, "\\(dq") == 0) {
            text += '"';
            i += 3;
        } else if (roff.compare(i, 2, "\\&") == 0) {
            i++;
        } else {
            text += roff[i];
        }
    }
    return text;
}

struct lists {
    std::set<std::string> options;
    std::set<std::string> messages;
};

lists from_readme()
{
    std::vector<std::string> lines = lines_of(README_PATH);
    lists found;
    for (const std::string &row : section(lines, "## Usage", "## ")) {
        if (row.rfind("| `-", 0) == 0) {
            std::string option = first_quoted(row);
            found.options.insert(option.substr(0, option.find(' ')));
        }
    }
    for (const std::string &row : section(lines, "## Messages and exit status", "## ")) {
        if (row.rfind("| `", 0) == 0) {
            found.messages.insert(first_quoted(row));
        }
    }
    // A format's own messages are on its page.
    for (const auto &page : std::filesystem::directory_iterator(FORMAT_DOCS_DIR)) {
        for (const std::string &row : section(lines_of(page.path().c_str()), "## Messages", "## ")) {
            if (row.rfind("| `", 0) == 0) {
                found.messages.insert(first_quoted(row));
            }
        }
    }
    return found;
}

lists from_manual()
{
    std::vector<std::string> lines = lines_of(MANUAL_PATH);
    lists found;
    // An option is the first word of the line after .TP, set in bold.
    std::vector<std::string> options = section(lines, ".SH OPTIONS", ".SH ");
    for (size_t i = 0; i + 1 < options.size(); i++) {
        if (options[i] == ".TP" && options[i + 1].rfind(".B", 0) == 0) {
            std::istringstream words(unescaped(options[i + 1]));
            std::string macro;
            std::string option;
            words >> macro >> option;
            found.options.insert(option);
        }
    }
    // A message is the whole line after .TP.
    std::vector<std::string> diagnostics = section(lines, ".SH DIAGNOSTICS", ".SH ");
    for (size_t i = 0; i + 1 < diagnostics.size(); i++) {
        if (diagnostics[i] == ".TP") {
            found.messages.insert(unescaped(diagnostics[i + 1]));
        }
    }
    return found;
}

// Every format page is linked from the README's table of formats, and every
// link there leads to a page.
TEST(Docs, ReadmeLinksEveryFormatPage)
{
    std::set<std::string> linked;
    for (const std::string &row : section(lines_of(README_PATH), "## Formats", "## ")) {
        size_t at = row.find("](docs/formats/");
        if (row.rfind("| ", 0) == 0 && at != std::string::npos) {
            size_t from = at + 2;
            linked.insert(row.substr(from, row.find(')', from) - from));
        }
    }
    std::set<std::string> pages;
    for (const auto &page : std::filesystem::directory_iterator(FORMAT_DOCS_DIR)) {
        pages.insert("docs/formats/" + page.path().filename().string());
    }
    EXPECT_GE(pages.size(), 6u);
    EXPECT_EQ(linked, pages);
}

TEST(Docs, ReadmeAndManualListTheSameOptionsAndMessages)
{
    lists readme = from_readme();
    lists manual = from_manual();
    EXPECT_GE(readme.options.size(), 9u);
    EXPECT_GE(readme.messages.size(), 40u);
    EXPECT_EQ(readme.options, manual.options);
    EXPECT_EQ(readme.messages, manual.messages);
}

}  // namespace
