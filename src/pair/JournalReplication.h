#pragma once
// The event journal as the pair's replication log: the one adapter between
// the two.
#include <memory>

#include "pair/Replication.h"

namespace Database::Journal {
class EventJournal;
}

namespace Gateway::Pair {

class JournalReplication : public ReplicationLog {
public:
    explicit JournalReplication(std::shared_ptr<Database::Journal::EventJournal> journal);

    uint64_t NextSequence() const override;
    End Tail() const override;
    std::size_t Read(uint64_t from, std::size_t max, std::vector<ReplicaRecord>& out) const override;
    std::optional<std::size_t> TryRead(uint64_t from, std::size_t max, std::vector<ReplicaRecord>& out) const override;
    bool AppendReplica(const ReplicaRecord& record) override;
    std::size_t AppendReplicas(const std::vector<ReplicaRecord>& records) override;
    std::vector<ReplicaMark> Marks() const override;
    std::optional<std::vector<ReplicaMark>> TryMarks() const override;
    void SetMark(const ReplicaMark& mark) override;
    bool Restart() override;
    void SetFollowing(bool following) override;
    void PartnerActs() override;
    void SetServeLimit(uint64_t limit) override;
    void SetChangeHook(std::function<void()> hook) override;

private:
    std::shared_ptr<Database::Journal::EventJournal> m_journal;
};

} // namespace Gateway::Pair
