#include "setup/binary/CQv3SetupMdxMainBoardFilter.h"

#include "object/log/NErrorLogger.h"

CQv3SetupMdxMainBoardFilter::CQv3SetupMdxMainBoardFilter()
    : m_defaultDiFilter(SDiFilterStruct::makeDefault())
    , m_defaultAiFilter(SAiFilterStruct::makeDefault())
{
    Gateway::Setup::Layout::MainBoardFilterRecord().Default(reinterpret_cast<uint8_t*>(&m_data));
}

CQv3SetupMdxMainBoardFilter::~CQv3SetupMdxMainBoardFilter() = default;

const SDiFilterStruct* CQv3SetupMdxMainBoardFilter::getDiFilterStruct(uint32_t input) const
{
    if (input <= 1) {
        return &m_data.diFilters[input];
    }
    NErrorLogger::logError(
        "Warning: CQv3SetupMdxMainBoardFilter::getDiFilterStruct filter not found. Using default");
    return &m_defaultDiFilter;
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
    if (input <= 5) {
        return &m_data.aiFilters[input];
    }
    NErrorLogger::logError(
        "Warning: CQv3SetupMdxMainBoardFilter::getAiFilterStruct filter not found. Using default");
    return &m_defaultAiFilter;
}
