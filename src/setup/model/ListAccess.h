#pragma once
// List access shared by the setup blocks.
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "object/log/NErrorLogger.h"

namespace SetupModel {

// The index rule of the blocks' getters: an index at or beyond the list's
// size logs the getter's warning through NErrorLogger and falls back to entry
// 0. An empty list has no entry 0, so the getter gets null and answers its
// own empty value.
template <class List>
auto EntryOrFirst(List& list, uint32_t n, const char* warning) -> decltype(&list[0])
{
    if (n >= list.size()) {
        NErrorLogger::logError(warning);
        n = 0;
    }
    return list.empty() ? nullptr : &list[n];
}

// A copy of the entry the index rule above picks; an empty list answers the
// value-initialised entry (no object, zero values).
template <class List>
auto CopyOrFirst(const List& list, uint32_t n, const char* warning) -> typename List::value_type
{
    const auto* entry = EntryOrFirst(list, n, warning);
    return entry ? *entry : typename List::value_type{};
}

// Appends an owned entry and answers it; a null entry is not appended and
// answers null.
template <class List>
auto AppendOwned(List& list, typename List::value_type entry) -> decltype(entry.get())
{
    if (!entry)
        return nullptr;
    list.push_back(std::move(entry));
    return list.back().get();
}

// The first entry for which match answers true, or null.
template <class List, class Match>
auto FirstWhere(List& list, Match match) -> decltype(&*list.begin())
{
    for (auto& entry : list)
        if (match(entry))
            return &entry;
    return nullptr;
}

// What a block's finder throws when no link matches: "Object not found".
class LinkNotFound : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The first entry for which match answers true; none: LinkNotFound.
template <class List, class Match>
auto& FirstWhereOrThrow(List& list, Match match)
{
    auto* entry = FirstWhere(list, match);
    if (!entry)
        throw LinkNotFound("Object not found");
    return *entry;
}

// Matches a link whose object has the database index.
struct HasDatabaseIndex {
    uint32_t index;
    template <class Link>
    bool operator()(const Link& link) const
    {
        return link.object && link.object->getIndex() == index;
    }
};

} // namespace SetupModel
