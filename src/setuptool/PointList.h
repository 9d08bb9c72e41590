#pragma once
// A point list: a CSV file with a header row naming the columns and one row
// per object. Cells are separated by commas; a cell in double quotes may hold
// commas, line ends and doubled quotes. Every cell keeps its line and column
// for error messages. Sizes are bounded: a list larger than kMaxBytes, or a
// row with more than kMaxColumns cells, is refused.
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace Gateway::SetupTool {

struct PointCell {
    std::string text;
    std::size_t line = 0;
    std::size_t column = 0;
};

struct PointList {
    std::vector<PointCell> header;
    std::vector<std::vector<PointCell>> rows;  // blank lines are left out
};

class PointListError : public std::runtime_error {
public:
    PointListError(std::size_t line, std::size_t column, const std::string& what)
        : std::runtime_error(what), line(line), column(column)
    {
    }
    std::size_t line, column;
};

constexpr std::size_t kMaxPointListBytes = 64u << 20;
constexpr std::size_t kMaxPointListColumns = 256;

// Throws PointListError.
PointList ReadPointList(const std::string& text);

} // namespace Gateway::SetupTool
