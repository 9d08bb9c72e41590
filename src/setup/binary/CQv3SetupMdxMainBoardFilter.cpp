/*
 * Answers filter lookups for the main board from one block that holds the defaults until a read
 * replaces them. The two filter getters share FilterOrDefault, which picks an entry of the block
 * or falls back to a default filter kept as a member. The pulse length has a single entry and does
 * its own check.
 */
#include "setup/binary/CQv3SetupMdxMainBoardFilter.h"

#include "object/log/NErrorLogger.h"

namespace {

// Filter index of the block's filters; the fallback, after the warning, for
// an index beyond them.
template <class Filter, std::size_t Count>
const Filter* FilterOrDefault(const Filter (&filters)[Count], uint32_t index, const Filter& fallback,
                              const char* warning)
{
    // Count is deduced from the array, 2 for the digital and 6 for the analog filters, so the
    // bound follows the block's declaration.
    if (index < Count) {
        return &filters[index];
    }
    NErrorLogger::logError(warning);
    // The caller receives this address, so fallback must be a long-lived object such as the member
    // defaults, not a temporary.
    return &fallback;
}

} // namespace

CQv3SetupMdxMainBoardFilter::CQv3SetupMdxMainBoardFilter()
    : m_defaultDiFilter(SDiFilterStruct::makeDefault())
    , m_defaultAiFilter(SAiFilterStruct::makeDefault())
{
    // Writes the defaults through the record description as raw bytes, which relies on the struct
    // matching the described offsets; the header asserts this at compile time.
    Gateway::Setup::Layout::MainBoardFilterRecord().Default(reinterpret_cast<uint8_t*>(&m_data));
}

CQv3SetupMdxMainBoardFilter::~CQv3SetupMdxMainBoardFilter() = default;

const SDiFilterStruct* CQv3SetupMdxMainBoardFilter::getDiFilterStruct(uint32_t input) const
{
    // The result is never null, but it is valid only as long as this section lives.
    return FilterOrDefault(m_data.diFilters, input, m_defaultDiFilter,
                           "Warning: CQv3SetupMdxMainBoardFilter::getDiFilterStruct filter not found. Using default");
}

uint16_t CQv3SetupMdxMainBoardFilter::getDoPulseLength(uint32_t output) const
{
    if (output == 0) {
        return static_cast<uint16_t>(Gateway::Setup::Layout::Get(Gateway::Setup::Layout::MainBoardFilter::doPulseLength,
                                                                 reinterpret_cast<const uint8_t*>(&m_data)));
    }
    NErrorLogger::logError(
        "Warning: CQv3SetupMdxMainBoardFilter::getDoPulseLength filter not found. Using default");
    return kDefaultDoPulseLength;
}

const SAiFilterStruct* CQv3SetupMdxMainBoardFilter::getAiFilterStruct(uint32_t input) const
{
    return FilterOrDefault(m_data.aiFilters, input, m_defaultAiFilter,
                           "Warning: CQv3SetupMdxMainBoardFilter::getAiFilterStruct filter not found. Using default");
}
