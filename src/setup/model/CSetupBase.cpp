/*
 * Holds the channel list and objects list of the setup model, and resolves object keys to
 * insertion indexes. Builders append keys to one vector whose front part is sorted and whose tail
 * stays in entry order; lookups read both parts, and a merge folds the tail into the front. After
 * the keys are released, lookups throw until clearModel resets that state.
 */
#include "setup/model/CSetupBase.h"

#include <algorithm>
#include <stdexcept>

#include "object/log/NErrorLogger.h"
#include "setup/model/ClearLedsCommands.h"
#include "setup/model/ListAccess.h"

CSetupBase::CSetupBase() = default;

CSetupBase::~CSetupBase()
{
    m_objects.reset();
    // Popping from the front fixes the order in which channels are deleted, which the deque's own
    // destructor leaves open.
    while (!m_hChannels.empty())
        m_hChannels.pop_front();
}

CSetupChannel* CSetupBase::getChannel(uint32_t index) const
{
    if (index >= m_hChannels.size()) {
        NErrorLogger::logError("Warning: CSetupBase::getChannel index >= m_hChannels.size()");
        return m_hChannels.empty() ? nullptr : m_hChannels.front().get();
    }
    return m_hChannels[index].get();
}

namespace {

using KeyEntry = std::pair<uint32_t, uint32_t>;

// Entries entered after the sorted ones that a lookup scans before they are
// merged in.
constexpr std::size_t kUnsortedKeys = 1024;

// The entry of key: the newest of the unsorted tail, else the sorted one.
const KeyEntry* FindKey(const std::vector<KeyEntry>& keys, std::size_t sorted, uint32_t key)
{
    // Runs backwards so that the latest entry of a key is met first. With {5,1},{9,2} sorted and a
    // tail of {5,3},{5,4}, key 5 finds index 4 here, while key 9 falls through to the binary
    // search and finds 2.
    for (std::size_t i = keys.size(); i > sorted; --i)
        if (keys[i - 1].first == key)
            return &keys[i - 1];
    auto end = keys.begin() + static_cast<std::ptrdiff_t>(sorted);
    auto at = std::lower_bound(keys.begin(), end, key,
                               [](const KeyEntry& entry, uint32_t wanted) { return entry.first < wanted; });
    // lower_bound stops at the first key not below the wanted one, so equality still has to be
    // tested. The pointer holds only until the vector next changes.
    return at != end && at->first == key ? &*at : nullptr;
}

} // namespace

uint32_t CSetupBase::getObjectInsertionIndex(uint32_t key) const
{
    // An emptied array would answer 0, which looks like a real index, so a lookup after the
    // release throws instead.
    if (m_objectKeysReleased)
        throw std::logic_error("object keys released");
    const KeyEntry* entry = FindKey(m_objectKeys, m_sortedObjectKeys, key);
    return entry != nullptr ? entry->second : 0;
}

bool CSetupBase::hasObjectInsertionIndex(uint32_t key) const
{
    if (m_objectKeysReleased)
        throw std::logic_error("object keys released");
    return FindKey(m_objectKeys, m_sortedObjectKeys, key) != nullptr;
}

CSetupProtocol* CSetupBase::findProtocolByType(CSetupProtocol::EProtocol type) const
{
    for (const auto& channel : m_hChannels) {
        if (!channel)
            continue;
        for (uint32_t i = 0; i < channel->getProtocolCount(); ++i) {
            CSetupProtocol* protocol = channel->getProtocol(i);
            if (protocol && protocol->getType() == type)
                return protocol;
        }
    }
    return nullptr;
}

void CSetupBase::setObjects(std::unique_ptr<CSetupObjects> objects)
{
    m_objects = std::move(objects);
}

CSetupChannel* CSetupBase::addChannel(std::unique_ptr<CSetupChannel> channel)
{
    return SetupModel::AppendOwned(m_hChannels, std::move(channel));
}

void CSetupBase::setObjectInsertionIndex(uint32_t key, uint32_t insertionIndex)
{
    m_objectKeys.emplace_back(key, insertionIndex);
    // The merge runs as soon as the tail reaches 1024 entries, so a lookup scans at most 1023.
    if (m_objectKeys.size() - m_sortedObjectKeys >= kUnsortedKeys)
        mergeObjectKeys();
}

void CSetupBase::mergeObjectKeys()
{
    auto sortedEnd = m_objectKeys.begin() + static_cast<std::ptrdiff_t>(m_sortedObjectKeys);
    const auto byKey = [](const KeyEntry& a, const KeyEntry& b) { return a.first < b.first; };
    // Stable throughout: of the entries of one key, the one entered last
    // ends last in its run, and it is the one kept.
    std::stable_sort(sortedEnd, m_objectKeys.end(), byKey);
    std::inplace_merge(m_objectKeys.begin(), sortedEnd, m_objectKeys.end(), byKey);
    std::size_t kept = 0;
    // Keeps the last entry of each run of equal keys: {5,1},{5,3},{5,4},{9,2} becomes {5,4},{9,2}
    // with kept at 2. Since kept never passes i, writing in place destroys no entry still to be
    // read.
    for (std::size_t i = 0; i < m_objectKeys.size(); ++i) {
        if (i + 1 < m_objectKeys.size() && m_objectKeys[i + 1].first == m_objectKeys[i].first)
            continue;
        m_objectKeys[kept++] = m_objectKeys[i];
    }
    m_objectKeys.resize(kept);
    m_sortedObjectKeys = kept;
}

void CSetupBase::compactObjectKeys()
{
    mergeObjectKeys();
    m_objectKeys.shrink_to_fit();
}

void CSetupBase::releaseObjectKeys()
{
    // Swapping with an empty temporary gives the memory back, where clear() would keep the
    // capacity.
    std::vector<KeyEntry>().swap(m_objectKeys);
    // Must fall with the array, because lookup and merge build an iterator from this count.
    m_sortedObjectKeys = 0;
    m_objectKeysReleased = true;
}

void CSetupBase::clearModel()
{
    // The same order as the destructor.
    m_objects.reset();
    while (!m_hChannels.empty())
        m_hChannels.pop_front();
    std::vector<std::pair<uint32_t, uint32_t>>().swap(m_objectKeys);
    m_sortedObjectKeys = 0;
    m_objectKeysReleased = false;
    getClearLedsCommands().clear();
}
