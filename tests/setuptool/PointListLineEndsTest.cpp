// A point list saved on a system that ends its lines with CR LF reads as the
// same list as one with LF alone: no cell keeps a CR.
#include <gtest/gtest.h>

#include "setuptool/PointList.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace point_list_line_ends_test {

namespace {

using namespace Gateway::SetupTool;

// The cells of the list as text, a row per line ("|" between cells); the
// header first.
std::vector<std::string> Cells(const PointList& list)
{
    std::vector<std::string> out;
    auto row = [&](const std::vector<PointCell>& cells) {
        std::string text;
        for (std::size_t i = 0; i < cells.size(); ++i)
            text += (i ? "|" : "") + cells[i].text;
        out.push_back(text);
    };
    row(list.header);
    for (const auto& cells : list.rows)
        row(cells);
    return out;
}

} // namespace

TEST(PointListReader, CrLfLineEndsLeaveNoCrInAnyCell)
{
    const std::string lf = "kind,address,comment\n"
                           "di,5,breaker\n"
                           "di,6,\"quoted, last\"\n"
                           "ai,7,\n"
                           "\n"
                           "cn,9,end";
    std::string crlf;
    for (char c : lf)
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    const std::vector<std::string> expected = {"kind|address|comment", "di|5|breaker", "di|6|quoted, last", "ai|7|",
                                               "cn|9|end"};
    for (const std::string& text : {crlf, crlf + "\r\n"}) {
        SCOPED_TRACE(text.size());
        PointList list;
        try {
            list = ReadPointList(text);
        } catch (const PointListError& e) {
            FAIL() << e.line << ":" << e.column << ": " << e.what();
        }
        EXPECT_EQ(Cells(list), expected);
        ASSERT_EQ(list.header.size(), 3u);
        EXPECT_EQ(list.header[2].text, "comment");
        // Places count lines as the editor shows them.
        ASSERT_EQ(list.rows.size(), 4u);
        EXPECT_EQ(list.rows[0][2].line, 2u);
        EXPECT_EQ(list.rows[0][2].column, 6u);
        EXPECT_EQ(list.rows[3][0].line, 6u);
        EXPECT_EQ(list.rows[3][0].column, 1u);
    }
    EXPECT_EQ(Cells(ReadPointList(lf)), expected);
}

} // namespace point_list_line_ends_test
