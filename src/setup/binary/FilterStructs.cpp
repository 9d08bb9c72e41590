#include "setup/binary/FilterStructs.h"

SDiFilterStruct SDiFilterStruct::makeDefault()
{
    SDiFilterStruct filter;
    filter.setByte<0>(5);
    filter.setWord<2>(5);
    filter.setWord<4>(50);
    filter.setByte<6>(5);
    filter.setByte<7>(5);
    filter.setWord<8>(1);
    return filter;
}

SAiFilterStruct SAiFilterStruct::makeDefault()
{
    SAiFilterStruct filter;
    filter.setWord<0>(500);
    filter.setByte<2>(2);
    return filter;
}
