#include "setup/model/CSetupBase.h"

#include "object/log/NErrorLogger.h"
#include "setup/model/ClearLedsCommands.h"
#include "setup/model/ListAccess.h"

CSetupBase::CSetupBase() = default;

CSetupBase::~CSetupBase()
{
    m_objects.reset();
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

uint32_t CSetupBase::getObjectInsertionIndex(uint32_t key) const
{
    auto entry = m_objectKeys.find(key);
    return entry == m_objectKeys.end() ? 0 : entry->second;
}

bool CSetupBase::hasObjectInsertionIndex(uint32_t key) const
{
    return m_objectKeys.count(key) != 0;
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
    m_objectKeys[key] = insertionIndex;
}

void CSetupBase::clearModel()
{
    // The same order as the destructor.
    m_objects.reset();
    while (!m_hChannels.empty())
        m_hChannels.pop_front();
    m_objectKeys.clear();
    getClearLedsCommands().clear();
}
