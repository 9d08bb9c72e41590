#pragma once
// The sections of the binary setup file after their shape: runs of
// fixed-size records and single blocks. A run's records, in file order, are
// read from an open file, written back with their word sum, and looked up by
// an index that every getter of a section checks. An index without a
// record logs "Warning: <owner>::<getter> <index name> >= m_setupData.size()"
// through NErrorLogger, so a bad index never reads outside the records.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "object/log/NErrorLogger.h"
#include "setup/binary/CQv3SetupBase.h"
#include "setup/binary/SetupRecordLayout.h"

template <class Record>
class CQv3SetupRecordList {
    static_assert(std::is_trivially_copyable<Record>::value, "a record is the bytes the file holds");

public:
    // owner and indexName make up the text of the index warning.
    explicit CQv3SetupRecordList(const char* owner, const char* indexName = "index")
        : m_owner(owner), m_indexName(indexName)
    {
    }

    uint32_t size() const { return static_cast<uint32_t>(m_records.size()); }
    void clear() { m_records.clear(); }
    // Empties the list and gives its memory back.
    void release() { std::vector<Record>().swap(m_records); }
    void push_back(const Record& record) { m_records.push_back(record); }
    auto begin() const { return m_records.begin(); }
    auto end() const { return m_records.end(); }

    // Reads count records and appends each; false at the first short read
    // (the records read before it stay). The records are kept for the
    // gateway's life, so the array is cut to what it holds: grown by
    // doubling it would keep up to as much again unused. (The count is the
    // file's word, so it is not reserved ahead.)
    bool read(FILE* file, uint32_t count)
    {
        bool whole = true;
        for (uint32_t i = 0; i < count; ++i) {
            Record record;
            if (!CQv3SetupBase::readBytes(file, &record, sizeof record)) {
                whole = false;
                break;
            }
            m_records.push_back(record);
        }
        m_records.shrink_to_fit();
        return whole;
    }

    // Writes record index and answers its word sum; 0 and nothing written,
    // after the index warning of "writeToFile", for an index without one.
    uint16_t write(FILE* file, uint32_t index) const
    {
        const Record* record = at(index, "writeToFile");
        return record ? CQv3SetupBase::writeBytes(file, reinterpret_cast<const uint8_t*>(record), sizeof *record) : 0;
    }

    // The record of index; null for an index without one (no warning).
    const Record* find(uint32_t index) const { return index < m_records.size() ? &m_records[index] : nullptr; }

    // The record of index; null, after the index warning that names getter,
    // for an index without one.
    const Record* at(uint32_t index, const char* getter) const
    {
        if (const Record* record = find(index))
            return record;
        NErrorLogger::logError(std::string("Warning: ") + m_owner + "::" + getter + " " + m_indexName
                               + " >= m_setupData.size()");
        return nullptr;
    }

    // A field of record index, or fallback after the index warning.
    template <const Gateway::Setup::Layout::Field& F>
    uint32_t get(uint32_t index, const char* getter, uint32_t fallback) const
    {
        const Record* record = at(index, getter);
        return record ? record->template get<F>() : fallback;
    }
    template <const Gateway::Setup::Layout::Field& F>
    bool is(uint32_t index, const char* getter, bool fallback) const
    {
        const Record* record = at(index, getter);
        return record ? record->template is<F>() : fallback;
    }

private:
    const char* m_owner;
    const char* m_indexName;
    std::vector<Record> m_records;
};

// The comment texts of a section's records, by record index. A plant may
// have tens of thousands of records, most without a comment: only a
// non-empty text is kept, in an array sorted by index (the texts are read in
// index order, so setting one appends).
class CQv3SetupComments {
public:
    // Sets or replaces the comment; an empty text removes it.
    void setComment(uint32_t index, const std::string& comment)
    {
        auto at = lowerBound(index);
        const bool found = at != m_comments.end() && at->first == index;
        if (comment.empty()) {
            if (found)
                m_comments.erase(at);
        } else if (found)
            at->second = comment;
        else
            m_comments.emplace(at, index, comment);
    }
    // The comment of a record; empty for one without.
    const std::string& getComment(uint32_t index) const
    {
        static const std::string none;
        auto at = lowerBound(index);
        return at != m_comments.end() && at->first == index ? at->second : none;
    }

protected:
    void clearComments() { m_comments.clear(); }

private:
    using Entry = std::pair<uint32_t, std::string>;
    std::vector<Entry>::iterator lowerBound(uint32_t index)
    {
        return std::lower_bound(m_comments.begin(), m_comments.end(), index,
                                [](const Entry& e, uint32_t i) { return e.first < i; });
    }
    std::vector<Entry>::const_iterator lowerBound(uint32_t index) const
    {
        return std::lower_bound(m_comments.begin(), m_comments.end(), index,
                                [](const Entry& e, uint32_t i) { return e.first < i; });
    }

    std::vector<Entry> m_comments;
};

// A section of fixed-size records: reads them, writes them back and empties
// itself; its getters reach the records through m_setupData.
template <class SectionRecord>
class CQv3SetupRecordSection : public CQv3SetupBase {
public:
    using Record = SectionRecord;

    // Reads count records and appends each; false at the first short read
    // (the records read before it stay).
    bool readFromFile(FILE* file, uint32_t count) { return m_setupData.read(file, count); }
    // Writes record index and answers its word sum; 0 and nothing written
    // for an index without a record.
    uint16_t writeToFile(FILE* file, uint32_t index) const { return m_setupData.write(file, index); }
    // Empties the section so that a rebuild after a failed read starts from
    // nothing.
    virtual void clear() { m_setupData.clear(); }
    // Drops the records (not the comments) and gives their memory back.
    void releaseRecords() { m_setupData.release(); }

protected:
    // owner and indexName: as for the record list.
    explicit CQv3SetupRecordSection(const char* owner, const char* indexName = "index")
        : m_setupData(owner, indexName)
    {
    }

    CQv3SetupRecordList<Record> m_setupData;
};

// A section that is one block of fixed size, held in m_data.
template <class Block>
class CQv3SetupBlockSection : public CQv3SetupBase {
    static_assert(std::is_trivially_copyable<Block>::value, "a block is the bytes the file holds");

public:
    // Reads the block; false on a short read, which leaves the block as it
    // was.
    bool readFromFile(FILE* file)
    {
        Block block;
        if (!readBytes(file, &block, sizeof block))
            return false;
        m_data = block;
        return true;
    }
    // Writes the block; answers its word sum.
    uint16_t writeToFile(FILE* file) const
    {
        return writeBytes(file, reinterpret_cast<const uint8_t*>(&m_data), sizeof m_data);
    }

protected:
    Block m_data;
};
