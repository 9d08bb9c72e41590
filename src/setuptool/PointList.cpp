/*
 * Splits CSV text into a header row and object rows in one pass over its characters, with quoted
 * telling whether the pass is inside quotes. Characters gather in cell, a comma or line end moves
 * cell into row, and a line end moves row into the list. A breach of the format throws
 * PointListError, so a caller gets the whole list or nothing.
 */
#include "setuptool/PointList.h"

namespace Gateway::SetupTool {

PointList ReadPointList(const std::string& text)
{
    if (text.size() > kMaxPointListBytes)
        throw PointListError(1, 1, "the point list is larger than " + std::to_string(kMaxPointListBytes) + " bytes");
    PointList list;
    std::vector<PointCell> row;
    PointCell cell;
    std::size_t line = 1, column = 1;
    bool quoted = false, wasQuoted = false, cellStarted = false;
    std::size_t quoteLine = 0, quoteColumn = 0;
    auto endCell = [&] {
        // The check comes before the push, so 256 cells pass and the 257th is refused at its own
        // position.
        if (row.size() >= kMaxPointListColumns)
            throw PointListError(cell.line, cell.column,
                                 "a row has more than " + std::to_string(kMaxPointListColumns) + " cells");
        row.push_back(cell);
        cell = PointCell{};
        wasQuoted = cellStarted = false;
    };
    auto endRow = [&] {
        const bool blank = row.size() == 1 && row[0].text.empty() && !wasQuoted;
        if (!blank) {
            if (list.header.empty())
                list.header = row;
            else
                list.rows.push_back(row);
        }
        row.clear();
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!cellStarted) {
            cell.line = line;
            cell.column = column;
            cellStarted = true;
        }
        if (quoted) {
            if (c == '"') {
                // A doubled quote stands for one: "a""b" gives a"b. Both characters are used up
                // here, hence the extra step of i and the two columns.
                if (i + 1 < text.size() && text[i + 1] == '"') {
                    cell.text += '"';
                    ++i;
                    column += 2;
                    continue;
                }
                quoted = false;
            } else {
                cell.text += c;
            }
            if (c == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
            continue;
        }
        if (c == '"') {
            if (!cell.text.empty() || wasQuoted)
                throw PointListError(line, column, "a quote inside a cell that does not start with one");
            quoted = wasQuoted = true;
            quoteLine = line;
            quoteColumn = column;
            ++column;
            continue;
        }
        if (c == ',') {
            endCell();
            ++column;
            continue;
        }
        // Only a CR directly before LF is dropped; a lone one is treated as ordinary text.
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            continue;
        if (c == '\n') {
            endCell();
            endRow();
            ++line;
            column = 1;
            continue;
        }
        if (wasQuoted)
            throw PointListError(line, column, "text after the closing quote of a cell");
        cell.text += c;
        ++column;
    }
    if (quoted)
        throw PointListError(quoteLine, quoteColumn, "a quoted cell is not closed");
    // A last line without a line end is closed here. After a final line end both tests are false,
    // so no extra row is added.
    if (cellStarted || !row.empty()) {
        endCell();
        endRow();
    }
    return list;
}

} // namespace Gateway::SetupTool
