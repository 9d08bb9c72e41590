/*
 * Builds DI and AI filter records whose fields are filled with the defaults that the record table
 * lists.
 */
#include "setup/binary/FilterStructs.h"

SDiFilterStruct SDiFilterStruct::makeDefault()
{
    SDiFilterStruct filter;
    filter.setDefault(Gateway::Setup::Layout::DiFilterRecord());
    return filter;
}

SAiFilterStruct SAiFilterStruct::makeDefault()
{
    SAiFilterStruct filter;
    filter.setDefault(Gateway::Setup::Layout::AiFilterRecord());
    return filter;
}
