#pragma once
// What an outside IEC 60870-5 peer (lib60870-C) saw of the gateway: the
// process image a control centre builds from the ASDUs it receives, the
// confirmations of its commands, and the commands a relay or substation
// received. Also the few helpers that turn a value into an information
// object of a type and back.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include "cs101_information_objects.h"
#include "iec60870_common.h"
}

namespace kavex::test::examples {

// One object as it arrived: its type, value, quality and cause; for an
// integrated total also its whole status octet (sequence number in bits 0-4,
// CY 0x20, CA 0x40, IV 0x80).
struct Point {
    int type = 0;
    double value = 0;
    int quality = 0;
    int cot = 0;
    int status = 0;
    int frame = 0;    // which ASDU of those the image took carried it (from 1)
};

// The status octet of an integrated total; 0 for any other type.
inline int CounterStatus(int type, InformationObject io)
{
    if (type != M_IT_NA_1 && type != M_IT_TB_1)
        return 0;
    BinaryCounterReading bcr = IntegratedTotals_getBCR(reinterpret_cast<IntegratedTotals>(io));
    return BinaryCounterReading_getSequenceNumber(bcr) | (BinaryCounterReading_hasCarry(bcr) ? 0x20 : 0) |
           (BinaryCounterReading_isAdjusted(bcr) ? 0x40 : 0) | (BinaryCounterReading_isInvalid(bcr) ? 0x80 : 0);
}

// An answer to a command or interrogation, or a command a station received.
struct Confirmation {
    int type = 0;
    int ioa = 0;
    int cot = 0;
    bool negative = false;
    double value = 0;  // a command's state or set-point
    bool select = false;
};

// The value of a monitoring or command object of any type these examples
// use; the quality descriptor where the type has one.
inline double ValueOf(int type, InformationObject io, int& quality)
{
    quality = 0;
    switch (type) {
    case M_SP_NA_1:
    case M_SP_TB_1: {
        auto* p = reinterpret_cast<SinglePointInformation>(io);
        quality = SinglePointInformation_getQuality(p);
        return SinglePointInformation_getValue(p) ? 1 : 0;
    }
    case M_DP_NA_1:
    case M_DP_TB_1: {
        auto* p = reinterpret_cast<DoublePointInformation>(io);
        quality = DoublePointInformation_getQuality(p);
        return DoublePointInformation_getValue(p);
    }
    case M_ME_NA_1:
    case M_ME_TD_1: {
        auto* p = reinterpret_cast<MeasuredValueNormalized>(io);
        quality = MeasuredValueNormalized_getQuality(p);
        return MeasuredValueNormalized_getValue(p);
    }
    case M_ME_NB_1:
    case M_ME_TE_1: {
        auto* p = reinterpret_cast<MeasuredValueScaled>(io);
        quality = MeasuredValueScaled_getQuality(p);
        return MeasuredValueScaled_getValue(p);
    }
    case M_ME_NC_1:
    case M_ME_TF_1: {
        auto* p = reinterpret_cast<MeasuredValueShort>(io);
        quality = MeasuredValueShort_getQuality(p);
        return MeasuredValueShort_getValue(p);
    }
    case M_IT_NA_1:
    case M_IT_TB_1: {
        BinaryCounterReading bcr = IntegratedTotals_getBCR(reinterpret_cast<IntegratedTotals>(io));
        quality = BinaryCounterReading_isInvalid(bcr) ? IEC60870_QUALITY_INVALID : 0;
        return BinaryCounterReading_getValue(bcr);
    }
    case C_SC_NA_1:
    case C_SC_TA_1: return SingleCommand_getState(reinterpret_cast<SingleCommand>(io)) ? 1 : 0;
    case C_DC_NA_1:
    case C_DC_TA_1: return DoubleCommand_getState(reinterpret_cast<DoubleCommand>(io));
    case C_SE_NA_1: return SetpointCommandNormalized_getValue(reinterpret_cast<SetpointCommandNormalized>(io));
    case C_SE_NB_1: return SetpointCommandScaled_getValue(reinterpret_cast<SetpointCommandScaled>(io));
    case C_SE_NC_1: return SetpointCommandShort_getValue(reinterpret_cast<SetpointCommandShort>(io));
    default: return 0;
    }
}

inline bool IsSelect(int type, InformationObject io)
{
    switch (type) {
    case C_SC_NA_1: return SingleCommand_isSelect(reinterpret_cast<SingleCommand>(io));
    case C_DC_NA_1: return DoubleCommand_isSelect(reinterpret_cast<DoubleCommand>(io));
    case C_SE_NA_1: return SetpointCommandNormalized_isSelect(reinterpret_cast<SetpointCommandNormalized>(io));
    case C_SE_NB_1: return SetpointCommandScaled_isSelect(reinterpret_cast<SetpointCommandScaled>(io));
    case C_SE_NC_1: return SetpointCommandShort_isSelect(reinterpret_cast<SetpointCommandShort>(io));
    default: return false;
    }
}

// A monitoring object of a type, without a time tag or with the time ms
// (since 1970): single and double points, the three measured values,
// integrated totals; with the quality descriptor given (for an integrated
// total its status octet: sequence number in bits 0-4, CY 0x20, CA 0x40, IV
// 0x80). The caller destroys it.
inline InformationObject MakeObject(int type, int ioa, double value, uint64_t ms = 0, int quality = 0)
{
    sCP56Time2a time;
    CP56Time2a_createFromMsTimestamp(&time, ms);
    const auto descriptor = static_cast<QualityDescriptor>(quality);
    switch (type) {
    case M_SP_NA_1:
        return reinterpret_cast<InformationObject>(
            SinglePointInformation_create(nullptr, ioa, value != 0, descriptor));
    case M_SP_TB_1:
        return reinterpret_cast<InformationObject>(
            SinglePointWithCP56Time2a_create(nullptr, ioa, value != 0, descriptor, &time));
    case M_DP_NA_1:
        return reinterpret_cast<InformationObject>(
            DoublePointInformation_create(nullptr, ioa, static_cast<DoublePointValue>(value), descriptor));
    case M_DP_TB_1:
        return reinterpret_cast<InformationObject>(
            DoublePointWithCP56Time2a_create(nullptr, ioa, static_cast<DoublePointValue>(value), descriptor, &time));
    case M_ME_NA_1:
        return reinterpret_cast<InformationObject>(
            MeasuredValueNormalized_create(nullptr, ioa, static_cast<float>(value), descriptor));
    case M_ME_NB_1:
        return reinterpret_cast<InformationObject>(
            MeasuredValueScaled_create(nullptr, ioa, static_cast<int>(value), descriptor));
    case M_ME_NC_1:
        return reinterpret_cast<InformationObject>(
            MeasuredValueShort_create(nullptr, ioa, static_cast<float>(value), descriptor));
    case M_ME_TF_1:
        return reinterpret_cast<InformationObject>(
            MeasuredValueShortWithCP56Time2a_create(nullptr, ioa, static_cast<float>(value), descriptor, &time));
    case M_IT_NA_1: {
        BinaryCounterReading bcr =
            BinaryCounterReading_create(nullptr, static_cast<int32_t>(value), quality & 0x1F, (quality & 0x20) != 0,
                                        (quality & 0x40) != 0, (quality & 0x80) != 0);
        InformationObject io = reinterpret_cast<InformationObject>(IntegratedTotals_create(nullptr, ioa, bcr));
        BinaryCounterReading_destroy(bcr);
        return io;
    }
    case M_IT_TB_1: {
        BinaryCounterReading bcr =
            BinaryCounterReading_create(nullptr, static_cast<int32_t>(value), quality & 0x1F, (quality & 0x20) != 0,
                                        (quality & 0x40) != 0, (quality & 0x80) != 0);
        InformationObject io =
            reinterpret_cast<InformationObject>(IntegratedTotalsWithCP56Time2a_create(nullptr, ioa, bcr, &time));
        BinaryCounterReading_destroy(bcr);
        return io;
    }
    default: return nullptr;
    }
}

// The type an event of a type is sent as: the same with a CP56Time2a tag.
inline int WithTime(int type)
{
    switch (type) {
    case M_SP_NA_1: return M_SP_TB_1;
    case M_DP_NA_1: return M_DP_TB_1;
    case M_ME_NA_1: return M_ME_TD_1;
    case M_ME_NB_1: return M_ME_TE_1;
    case M_ME_NC_1: return M_ME_TF_1;
    case M_IT_NA_1: return M_IT_TB_1;
    default: return type;
    }
}

inline uint64_t NowMs()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// Everything a control centre received, by information object address.
class Image {
public:
    // Takes one ASDU as lib60870-C hands it over.
    void Take(CS101_ASDU asdu)
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        ++frames;
        const int type = CS101_ASDU_getTypeID(asdu);
        const int cot = CS101_ASDU_getCOT(asdu);
        const bool negative = CS101_ASDU_isNegative(asdu);
        // Commands, interrogations and their answers (process and system
        // information in the control direction).
        if ((type >= C_SC_NA_1 && type < M_EI_NA_1) || type >= C_IC_NA_1) {
            InformationObject io = CS101_ASDU_getElement(asdu, 0);
            Confirmation c{type, io ? InformationObject_getObjectAddress(io) : 0, cot, negative};
            if (io) {
                int quality = 0;
                c.value = ValueOf(type, io, quality);
                InformationObject_destroy(io);
            }
            answers.push_back(c);
            if (type == C_IC_NA_1 && cot == CS101_COT_ACTIVATION_CON && !negative)
                interrogationOpen = true;
            if (type == C_IC_NA_1 && (cot == CS101_COT_ACTIVATION_TERMINATION || negative)) {
                ++interrogationsDone;
                interrogationOpen = false;
            }
        } else {
            for (int i = 0; i < CS101_ASDU_getNumberOfElements(asdu); ++i) {
                InformationObject io = CS101_ASDU_getElement(asdu, i);
                if (io == nullptr)
                    continue;
                Point p{type, 0, 0, cot, 0, frames};
                p.value = ValueOf(type, io, p.quality);
                p.status = CounterStatus(type, io);
                const int ioa = InformationObject_getObjectAddress(io);
                InformationObject_destroy(io);
                last[ioa] = p;
                if (cot == CS101_COT_INTERROGATED_BY_STATION) {
                    interrogated[ioa] = p;
                    if (!interrogationOpen)
                        ++interrogatedOutside;
                }
                if (cot == CS101_COT_SPONTANEOUS)
                    spontaneous[ioa].push_back(p);
            }
        }
        m_changed.notify_all();
    }

    // Waits until the condition (called under the image's lock) holds.
    template <class Condition>
    bool Wait(Condition condition, int timeoutMs = 15000)
    {
        std::unique_lock<std::mutex> hold(m_mutex);
        return m_changed.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] { return condition(); });
    }
    template <class Action>
    auto With(Action action)
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        return action();
    }
    // Whether an answer of the type, address and cause has come.
    bool Answered(int type, int ioa, int cot) const
    {
        for (const Confirmation& c : answers)
            if (c.type == type && c.ioa == ioa && c.cot == cot)
                return true;
        return false;
    }

    std::map<int, Point> last;           // the latest of each object
    std::map<int, Point> interrogated;   // as the latest interrogation answered it
    std::map<int, std::vector<Point>> spontaneous;
    std::vector<Confirmation> answers;   // command and interrogation answers
    int interrogationsDone = 0;          // terminations and refusals
    int frames = 0;                      // ASDUs taken, each an I frame of its own
    // Between a station interrogation's confirmation and its end.
    bool interrogationOpen = false;
    // Objects with the station interrogation's cause that came while none
    // was open (after its termination, before a confirmation).
    int interrogatedOutside = 0;

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
};

} // namespace kavex::test::examples
