#pragma once
// One object table of an IEC stack instance: links each process object's
// database index (its id) with its information object address and a small
// kind-specific configuration value, and finds records by either key with a
// binary search over a sorted index. Filled once during configuration, then
// only searched and read (DO and AO records may have their configuration
// value rewritten). No lock.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "object/log/NErrorLogger.h"

// The configuration values kept per kind.
struct SIecDiObject {
    uint32_t subType = 0;
};
struct SIecAiObject {
    float minimum = 0;
    float maximum = 0;
    uint32_t subType = 0;
};
struct SIecCiObject {
    uint32_t reserved[2] = {0, 0};
};
struct SIecDoObject {
    // Octet 0: the select flag (bit 1); octet 1: the command type id (45/46).
    uint8_t octets[12] = {};
};
struct SIecAoObject {
    uint32_t reserved = 0;
};

template <typename SData>
class CConfigurationTable {
public:
    // A record's id is kept apart (ids), and only once the ids are not the
    // records' positions.
    struct SRecord {
        uint32_t address;
        SData conf;
    };

    // Appends a record; duplicate ids or addresses are accepted.
    void addObject(uint32_t id, uint32_t address, const SData& conf)
    {
        const uint32_t position = static_cast<uint32_t>(objects.size());
        objects.push_back(SRecord{address, conf});
        if (!idsArePositions)
            ids.push_back(id);
        noteAddress(address, position);
        noteId(id, position);
    }

    uint32_t getNumberOfObjects() const { return static_cast<uint32_t>(objects.size()); }

    // The position of a record with that address, or -1.
    int32_t searchObjectByAddress(uint32_t address) const
    {
        if (addressesInOrder) {
            auto it = std::lower_bound(objects.begin(), objects.end(), address,
                                       [](const SRecord& r, uint32_t a) { return r.address < a; });
            return it != objects.end() && it->address == address ? static_cast<int32_t>(it - objects.begin()) : -1;
        }
        return search(addressIndex, address, false,
                      "Warning: CConfigurationTable<SData>::searchObjectByAddress (*it).objectIndex >= objects.size()");
    }
    int32_t searchObjectById(uint32_t id) const
    {
        // The ids of a setup are mostly small and dense: a direct table
        // answers without the binary search (an interrogation looks up every
        // object it reports); where each record's id is its position, the
        // id answers itself.
        if (idsArePositions)
            return id < objects.size() ? static_cast<int32_t>(id) : -1;
        if (!idDirect.empty())
            return id < idDirect.size() ? idDirect[id] : -1;
        return search(idIndex, id, true,
                      "Warning: CConfigurationTable<SData>::searchObjectById (*it).objectIndex >= objects.size()");
    }

    // Reads by position: a position beyond the records logs a warning and
    // reads position 0; on an empty table the answer is 0 (a zero value).
    uint32_t getObjectId(uint32_t position) const
    {
        const SRecord* r = at(position, "Warning: CConfigurationTable<SData>::getObjectId index>= objects.size()");
        return r ? idAt(static_cast<uint32_t>(r - objects.data())) : 0;
    }
    uint32_t getObjectAddress(uint32_t position) const
    {
        const SRecord* r =
            at(position, "Warning: CConfigurationTable<SData>::getObjectAddress index>= objects.size()");
        return r ? r->address : 0;
    }
    void getObjectConf(uint32_t position, SData* out) const
    {
        const SRecord* r = at(position, "Warning: CConfigurationTable<SData>::getObjectConf index>= objects.size()");
        *out = r ? r->conf : SData();
    }
    void reconfigureObject(uint32_t position, const SData& conf)
    {
        const SRecord* r =
            at(position, "Warning: CConfigurationTable<SData>::reconfigureObject index>= objects.size()");
        if (r)
            const_cast<SRecord*>(r)->conf = conf;
    }

private:
    struct IndexEntry {
        uint32_t objectIndex;
        uint32_t key;
    };

    // Keeps the index sorted by key; equal keys keep the order of addition.
    static void insertSorted(std::vector<IndexEntry>& index, IndexEntry entry)
    {
        auto it = std::upper_bound(index.begin(), index.end(), entry.key,
                                   [](uint32_t key, const IndexEntry& e) { return key < e.key; });
        index.insert(it, entry);
    }

    int32_t search(const std::vector<IndexEntry>& index, uint32_t key, bool byId, const char* warning) const
    {
        auto it = std::lower_bound(index.begin(), index.end(), key,
                                   [](const IndexEntry& e, uint32_t k) { return e.key < k; });
        if (it == index.end())
            return -1;
        if (it->objectIndex >= objects.size()) {
            NErrorLogger::logError(warning);
            return -1;
        }
        const uint32_t found = byId ? idAt(it->objectIndex) : objects[it->objectIndex].address;
        return found == key ? static_cast<int32_t>(it->objectIndex) : -1;
    }

    uint32_t idAt(uint32_t position) const { return idsArePositions ? position : ids[position]; }

    const SRecord* at(uint32_t position, const char* warning) const
    {
        if (position >= objects.size()) {
            NErrorLogger::logError(warning);
            position = 0;
        }
        return objects.empty() ? nullptr : &objects[position];
    }

    // A direct table is kept while it costs at most a few entries per record.
    bool directFits(std::size_t size) const { return size <= 4 * objects.size() + 1024; }

    // The records added in the order of their addresses (equal ones in the
    // order of addition) are searched as they stand; the first address out
    // of that order builds the sorted index of every record, kept from then
    // on.
    void noteAddress(uint32_t address, uint32_t position)
    {
        if (!addressesInOrder) {
            insertSorted(addressIndex, {position, address});
            return;
        }
        if (position == 0 || objects[position - 1].address <= address)
            return;
        addressesInOrder = false;
        addressIndex.reserve(objects.size());
        for (std::size_t p = 0; p < objects.size(); ++p)
            addressIndex.push_back({static_cast<uint32_t>(p), objects[p].address});
        std::stable_sort(addressIndex.begin(), addressIndex.end(),
                         [](const IndexEntry& a, const IndexEntry& b) { return a.key < b.key; });
    }

    // Keeps the lookup by id. While every record's id is its position (a
    // table filled in database order) no table at all; then, while the ids
    // are dense enough, the direct table (the position of the first record
    // added with each id, as the index's search finds it) and no sorted
    // index beside it; otherwise the sorted index. A direct table dropped
    // for a large id gives way to the index, built again from the records;
    // it comes back from the index once the records have doubled and the
    // ids fit.
    void noteId(uint32_t id, uint32_t position)
    {
        if (idsArePositions) {
            if (id == position)
                return;
            // The ids of the records before are their positions.
            ids.resize(objects.size());
            for (uint32_t p = 0; p < position; ++p)
                ids[p] = p;
            ids[position] = id;
            idsArePositions = false;
            uint32_t largest = 0;
            for (uint32_t recordId : ids)
                largest = std::max(largest, recordId);
            if (!directFits(static_cast<std::size_t>(largest) + 1)) {
                rebuildIdIndex();
                return;
            }
            idDirect.assign(static_cast<std::size_t>(largest) + 1, -1);
            for (std::size_t p = 0; p < ids.size(); ++p)
                if (idDirect[ids[p]] < 0)
                    idDirect[ids[p]] = static_cast<int32_t>(p);
            return;
        }
        if (!idDirect.empty()) {
            if (static_cast<std::size_t>(id) + 1 > idDirect.size()) {
                if (!directFits(static_cast<std::size_t>(id) + 1)) {
                    std::vector<int32_t>().swap(idDirect);
                    rebuildIdIndex();
                    return;
                }
                idDirect.resize(static_cast<std::size_t>(id) + 1, -1);
            }
            if (idDirect[id] < 0)
                idDirect[id] = static_cast<int32_t>(position);
            return;
        }
        insertSorted(idIndex, {position, id});
        const std::size_t n = objects.size();
        if ((n & (n - 1)) != 0 || !directFits(static_cast<std::size_t>(idIndex.back().key) + 1))
            return;
        idDirect.assign(static_cast<std::size_t>(idIndex.back().key) + 1, -1);
        for (const IndexEntry& e : idIndex)
            if (idDirect[e.key] < 0)
                idDirect[e.key] = static_cast<int32_t>(e.objectIndex);
        std::vector<IndexEntry>().swap(idIndex);
    }

    // The sorted index of every record's id, equal ids in the order of
    // addition.
    void rebuildIdIndex()
    {
        std::vector<IndexEntry> index;
        index.reserve(objects.size());
        for (std::size_t position = 0; position < objects.size(); ++position)
            index.push_back({static_cast<uint32_t>(position), idAt(static_cast<uint32_t>(position))});
        std::stable_sort(index.begin(), index.end(),
                         [](const IndexEntry& a, const IndexEntry& b) { return a.key < b.key; });
        idIndex.swap(index);
    }

    // By value: a table of a large plant holds tens of thousands of records.
    std::vector<SRecord> objects;
    // Each record's id by position; empty while the ids are positions.
    std::vector<uint32_t> ids;
    // Empty while the records are in the order of their addresses.
    std::vector<IndexEntry> addressIndex;
    bool addressesInOrder = true;
    // Empty while the ids are positions or the direct table serves.
    std::vector<IndexEntry> idIndex;
    // Position by id, or -1; empty while the ids are positions or too
    // sparse for it.
    std::vector<int32_t> idDirect;
    bool idsArePositions = true;
};

// The five tables of one side (master or slave) of a stack instance.
class CConfigurationEngine {
public:
    uint32_t getNumberOfObjects() const
    {
        return di.getNumberOfObjects() + ai.getNumberOfObjects() + ci.getNumberOfObjects() +
               dout.getNumberOfObjects() + ao.getNumberOfObjects();
    }

#define KAVEX_IEC_TABLE_OPS(Kind, table, Conf)                                                              \
    void add##Kind##Object(uint32_t id, uint32_t address, const Conf& conf) { table.addObject(id, address, conf); } \
    uint32_t getNumberOf##Kind##Objects() const { return table.getNumberOfObjects(); }                      \
    int32_t search##Kind##ObjectByAddress(uint32_t address) const { return table.searchObjectByAddress(address); } \
    int32_t search##Kind##ObjectById(uint32_t id) const { return table.searchObjectById(id); }              \
    uint32_t get##Kind##ObjectId(uint32_t position) const { return table.getObjectId(position); }           \
    uint32_t get##Kind##ObjectAddress(uint32_t position) const { return table.getObjectAddress(position); } \
    void get##Kind##ObjectConf(uint32_t position, Conf* out) const { table.getObjectConf(position, out); }
    KAVEX_IEC_TABLE_OPS(Di, di, SIecDiObject)
    KAVEX_IEC_TABLE_OPS(Ai, ai, SIecAiObject)
    KAVEX_IEC_TABLE_OPS(Ci, ci, SIecCiObject)
    KAVEX_IEC_TABLE_OPS(Do, dout, SIecDoObject)
    KAVEX_IEC_TABLE_OPS(Ao, ao, SIecAoObject)
#undef KAVEX_IEC_TABLE_OPS
    void reconfigureDoObject(uint32_t position, const SIecDoObject& conf) { dout.reconfigureObject(position, conf); }
    void reconfigureAoObject(uint32_t position, const SIecAoObject& conf) { ao.reconfigureObject(position, conf); }

private:
    // Declared in the order DI, AI, CI, DO, AO, so they are destroyed in the
    // reverse order.
    CConfigurationTable<SIecDiObject> di;
    CConfigurationTable<SIecAiObject> ai;
    CConfigurationTable<SIecCiObject> ci;
    CConfigurationTable<SIecDoObject> dout;
    CConfigurationTable<SIecAoObject> ao;
};
