// ASDUs decoded and encoded per second by our 101/104 codec beside
// lib60870-C's, on the same bytes in the same run (interleaved, repeated):
// a 10-object M_SP_TB_1, a 10-object M_ME_NC_1 and one C_SC_NA_1, with a
// two-octet cause, two-octet common address and three-octet object address.
//
// Decoding takes the received bytes and reads every object's address, value,
// quality and time tag fields; encoding builds the ASDU from those values.
// Neither side allocates per ASDU: ours works in place, lib60870 on its
// static ASDU and information-object storage. Where the comparison is not
// even: lib60870's decoder checks the whole length up front and converts
// values into typed fields (a float, a bool, a CP56 struct), ours hands out
// the raw little-endian numbers that the application layer converts later;
// lib60870's encoder first fills a typed information object and then
// serialises it, ours writes the bytes directly.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "BenchRuns.h"
#include "cs101_information_objects.h"
#include "iec/C101Data.h"
#include "iec60870_common.h"

// Declared by hand with C linkage so that the call in Lib_Decode links to the C library. The
// caller passes the ASDU storage, so decoding needs no allocation.
extern "C" CS101_ASDU CS101_ASDU_createFromBufferEx(CS101_ASDU asdu, CS101_AppLayerParameters parameters,
                                                    uint8_t* msg, int msgLength);

namespace {

constexpr int kObjects = 10;
constexpr int kCommonAddress = 1;
// Both encoders number their objects upwards from here, 1000 to 1009 for ten objects; SameBytes
// fails if one side departs from it.
constexpr int kFirstAddress = 1000;

// These sizes must agree with the ones Ours_Encode and Ours_Decode pass to C101Data. They give a
// 6-octet header (1+1+2+2). Ten M_SP_TB_1 objects of 3+1+7 octets make 116 in all, ten M_ME_NC_1
// objects of 3+4+1 make 86, so both stay under the limit of 249.
sCS101_AppLayerParameters Parameters()
{
    sCS101_AppLayerParameters p{};
    p.sizeOfTypeId = 1;
    p.sizeOfVSQ = 1;
    p.sizeOfCOT = 2;
    p.originatorAddress = 0;
    p.sizeOfCA = 2;
    p.sizeOfIOA = 3;
    p.maxSizeOfASDU = 249;
    return p;
}

// The values double as benchmark arguments and loop bounds (SpTb to ScNa), so they must stay
// consecutive. The encoders and Lib_Decode treat whatever is not one of the first two as the
// single command, so a new kind needs a branch in each.
enum Kind { SpTb, MeNc, ScNa };

const char* KindName(int k) { return k == SpTb ? "M_SP_TB_1 x10" : k == MeNc ? "M_ME_NC_1 x10" : "C_SC_NA_1"; }

// Storage for one information object of any type (lib60870's own size).
struct IoStorage {
    // Aligned so that the bytes can be used as any of the library's object structs. One storage
    // serves object after object: its content lasts until the next create or decode into it.
    alignas(16) unsigned char bytes[256];
    InformationObject io() { return reinterpret_cast<InformationObject>(bytes); }
};

// Leaves the finished ASDU in m, which the benchmark reuses pass after pass. Causes 3 and 6 are
// the spontaneous and activation causes that Lib_Encode names by constant; the two must change
// together.
void Ours_Encode(C101Data& m, int kind)
{
    switch (kind) {
    case SpTb:
        m.newMessage(C101Data::M_SP_TB_1, false, 1, 3, kCommonAddress, 2, 3, 0);
        // A single point's state is the lowest bit of its quality octet, so it goes in as the
        // quality argument and the value stays 0. Object 3 gets address 1003, state 1 and time
        // 20-03-15 10:20:30.459.
        for (int i = 0; i < kObjects; ++i)
            m.addObject(kFirstAddress + i, 0, i & 1, 20, 3, 15, 10, 20, 30, static_cast<uint16_t>(456 + i), false);
        break;
    case MeNc:
        m.newMessage(C101Data::M_ME_NC_1, false, 1, 3, kCommonAddress, 2, 3, 0);
        for (int i = 0; i < kObjects; ++i) {
            // The codec takes a measured value as its raw 32 bits, so the float's pattern is
            // copied, not converted: 10.0f goes in as 0x41200000.
            float v = 10.0f + static_cast<float>(i);
            uint32_t bits;
            std::memcpy(&bits, &v, 4);
            m.addObject(kFirstAddress + i, bits, 0);
        }
        break;
    default:
        m.newMessage(C101Data::C_SC_NA_1, false, 1, 6, kCommonAddress, 2, 3, 0);
        // 0x01 is the command octet: state on, qualifier 0, execute rather than select, as in the
        // SingleCommand_create call of Lib_Encode.
        m.addObject(kFirstAddress, 0, 0x01);
        break;
    }
}

// The result is left in out. The caller sets the date and the time down to the second in t
// beforehand; here the milliseconds alone are replaced, object by object.
void Lib_Encode(sCS101_StaticASDU& out, sCS101_AppLayerParameters& params, IoStorage& storage, sCP56Time2a& t,
                int kind)
{
    switch (kind) {
    case SpTb: {
        // No type is given here: the library takes the ASDU's type from the first object added.
        CS101_ASDU a = CS101_ASDU_initializeStatic(&out, &params, false, CS101_COT_SPONTANEOUS, 0, kCommonAddress,
                                                   false, false);
        for (int i = 0; i < kObjects; ++i) {
            CP56Time2a_setMillisecond(&t, 456 + i);
            // Adding serialises the object into the ASDU at once, which is why the same storage
            // can be filled again for the next one.
            CS101_ASDU_addInformationObject(
                a, (InformationObject)SinglePointWithCP56Time2a_create(
                       (SinglePointWithCP56Time2a)storage.io(), kFirstAddress + i, i & 1, IEC60870_QUALITY_GOOD, &t));
        }
        break;
    }
    case MeNc: {
        CS101_ASDU a = CS101_ASDU_initializeStatic(&out, &params, false, CS101_COT_SPONTANEOUS, 0, kCommonAddress,
                                                   false, false);
        for (int i = 0; i < kObjects; ++i)
            CS101_ASDU_addInformationObject(
                a, (InformationObject)MeasuredValueShort_create((MeasuredValueShort)storage.io(), kFirstAddress + i,
                                                                10.0f + static_cast<float>(i), IEC60870_QUALITY_GOOD));
        break;
    }
    default: {
        CS101_ASDU a = CS101_ASDU_initializeStatic(&out, &params, false, CS101_COT_ACTIVATION, 0, kCommonAddress,
                                                   false, false);
        CS101_ASDU_addInformationObject(
            a, (InformationObject)SingleCommand_create((SingleCommand)storage.io(), kFirstAddress, true, false, 0));
        break;
    }
    }
}

// The fields read from each object, summed so that nothing is optimised away.
uint64_t Ours_Decode(const std::vector<uint8_t>& bytes, C101Data& m)
{
    // The copy stands for the arrival of received bytes and is part of the measured time. The
    // bytes must fit m's buffer; those from Bytes do, since they came out of a C101Data.
    std::memcpy(m.getData(), bytes.data(), bytes.size());
    m.setFormat(static_cast<uint32_t>(bytes.size()), 1, 2, 3);
    uint64_t sum = m.getMessageType() + m.getCommonAddress() + m.getMessageCause();
    const uint32_t n = m.getObjectCount();
    for (uint32_t i = 0; i < n; ++i) {
        sum += m.getObjectAddress(i) + m.getObjectValue(i) + m.getObjectQuality(i);
        // Left unset on purpose: they are read only after getObjectTime has answered true.
        uint8_t y, mo, d, h, mi, s;
        uint16_t ms;
        bool iv;
        if (m.getObjectTime(i, y, mo, d, h, mi, s, ms, iv))
            sum += y + mo + d + h + mi + s + ms + iv;
    }
    return sum;
}

// The sum is not comparable with that of Ours_Decode: a measured 10.0 counts as 10 here and as its
// raw bit pattern there. The ASDU refers to the bytes without copying them, so they must outlive
// it.
uint64_t Lib_Decode(std::vector<uint8_t>& bytes, sCS101_AppLayerParameters& params, sCS101_StaticASDU& asdu,
                    IoStorage& storage)
{
    CS101_ASDU a = CS101_ASDU_createFromBufferEx((CS101_ASDU)&asdu, &params, bytes.data(),
                                                 static_cast<int>(bytes.size()));
    if (!a)
        return 0;
    uint64_t sum = CS101_ASDU_getTypeID(a) + CS101_ASDU_getCA(a) + CS101_ASDU_getCOT(a);
    const int n = CS101_ASDU_getNumberOfElements(a);
    const int type = CS101_ASDU_getTypeID(a);
    for (int i = 0; i < n; ++i) {
        // Overwrites the previous object in storage, so all its fields, the time tag included, are
        // summed before the next pass.
        InformationObject io = CS101_ASDU_getElementEx(a, storage.io(), i);
        sum += InformationObject_getObjectAddress(io);
        if (type == M_SP_TB_1) {
            auto sp = (SinglePointWithCP56Time2a)io;
            sum += SinglePointInformation_getValue((SinglePointInformation)sp) +
                   SinglePointInformation_getQuality((SinglePointInformation)sp);
            CP56Time2a t = SinglePointWithCP56Time2a_getTimestamp(sp);
            sum += CP56Time2a_getYear(t) + CP56Time2a_getMonth(t) + CP56Time2a_getDayOfMonth(t) +
                   CP56Time2a_getHour(t) + CP56Time2a_getMinute(t) + CP56Time2a_getSecond(t) +
                   CP56Time2a_getMillisecond(t) + CP56Time2a_isInvalid(t);
        } else if (type == M_ME_NC_1) {
            auto me = (MeasuredValueShort)io;
            sum += static_cast<uint64_t>(MeasuredValueShort_getValue(me)) + MeasuredValueShort_getQuality(me);
        } else {
            auto sc = (SingleCommand)io;
            sum += SingleCommand_getState(sc) + SingleCommand_getQU(sc) + SingleCommand_isSelect(sc);
        }
    }
    return sum;
}

// Input for both decoders, built by our encoder outside the timed loops. SameBytes has shown by
// then that lib60870 builds the same.
std::vector<uint8_t> Bytes(int kind)
{
    C101Data m;
    Ours_Encode(m, kind);
    return std::vector<uint8_t>(m.getData(), m.getData() + m.getLength());
}

void BM_Decode_Ours(benchmark::State& state)
{
    const std::vector<uint8_t> bytes = Bytes(static_cast<int>(state.range(0)));
    C101Data m;
    for (auto _ : state)
        benchmark::DoNotOptimize(Ours_Decode(bytes, m));
    // One item is one ASDU, not one object, so items_per_second, which main reads, is ASDUs per
    // second.
    state.SetItemsProcessed(state.iterations());
}

void BM_Decode_Lib60870(benchmark::State& state)
{
    std::vector<uint8_t> bytes = Bytes(static_cast<int>(state.range(0)));
    sCS101_AppLayerParameters params = Parameters();
    sCS101_StaticASDU asdu;
    IoStorage storage;
    for (auto _ : state)
        benchmark::DoNotOptimize(Lib_Decode(bytes, params, asdu, storage));
    state.SetItemsProcessed(state.iterations());
}

void BM_Encode_Ours(benchmark::State& state)
{
    const int kind = static_cast<int>(state.range(0));
    C101Data m;
    for (auto _ : state) {
        Ours_Encode(m, kind);
        // Together with the clobber this makes the compiler treat the buffer as read, so the
        // writes of each pass are really carried out.
        benchmark::DoNotOptimize(m.getData());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Encode_Lib60870(benchmark::State& state)
{
    const int kind = static_cast<int>(state.range(0));
    sCS101_AppLayerParameters params = Parameters();
    sCS101_StaticASDU out;
    IoStorage storage;
    sCP56Time2a t;
    // Must come first: it gives all the octets of t a defined value, and the setters then replace
    // single fields. The date has to match the one written out in Ours_Encode.
    CP56Time2a_createFromMsTimestamp(&t, 0);
    CP56Time2a_setYear(&t, 20);
    CP56Time2a_setMonth(&t, 3);
    CP56Time2a_setDayOfMonth(&t, 15);
    CP56Time2a_setHour(&t, 10);
    CP56Time2a_setMinute(&t, 20);
    CP56Time2a_setSecond(&t, 30);
    for (auto _ : state) {
        Lib_Encode(out, params, storage, t, kind);
        benchmark::DoNotOptimize(out.encodedData);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

// Registers arguments 0, 1 and 2, one per Kind. main finds the results by function name and
// argument, such as BM_Decode_Ours/0, so renaming a function means changing main too.
BENCHMARK(BM_Decode_Ours)->DenseRange(SpTb, ScNa)->MinWarmUpTime(bench::MinTime(0.05));
BENCHMARK(BM_Decode_Lib60870)->DenseRange(SpTb, ScNa)->MinWarmUpTime(bench::MinTime(0.05));
BENCHMARK(BM_Encode_Ours)->DenseRange(SpTb, ScNa)->MinWarmUpTime(bench::MinTime(0.05));
BENCHMARK(BM_Encode_Lib60870)->DenseRange(SpTb, ScNa)->MinWarmUpTime(bench::MinTime(0.05));

// Both encoders must build the same bytes, or the comparison means nothing.
bool SameBytes()
{
    sCS101_AppLayerParameters params = Parameters();
    IoStorage storage;
    sCP56Time2a t;
    CP56Time2a_createFromMsTimestamp(&t, 0);
    CP56Time2a_setYear(&t, 20);
    CP56Time2a_setMonth(&t, 3);
    CP56Time2a_setDayOfMonth(&t, 15);
    CP56Time2a_setHour(&t, 10);
    CP56Time2a_setMinute(&t, 20);
    CP56Time2a_setSecond(&t, 30);
    bool same = true;
    for (int kind = SpTb; kind <= ScNa; ++kind) {
        sCS101_StaticASDU out;
        Lib_Encode(out, params, storage, t, kind);
        // Header and payload together are the whole ASDU, for M_SP_TB_1 6 + 110 = 116 octets; the
        // comparison covers length and content.
        std::vector<uint8_t> theirs(out.asdu, out.asdu + out.asduHeaderLength + out.payloadSize);
        if (theirs != Bytes(kind)) {
            std::fprintf(stderr, "%s: the two encoders differ\n", KindName(kind));
            // Goes on to the remaining kinds, so that one run reports every difference.
            same = false;
        }
    }
    return same;
}

} // namespace

int main(int argc, char** argv)
{
    // Checked before anything is timed; a difference ends the program with 1 and no figures.
    if (!SameBytes())
        return 1;
    bench::RunCollector collector;
    int status = bench::RunInterleaved(argc, argv, collector);
    std::printf("\nASDUs per second, ours beside lib60870-C (ratio = ours / lib60870 per paired run, median "
                "[range]):\n");
    for (const char* way : {"Decode", "Encode"})
        for (int kind = SpTb; kind <= ScNa; ++kind) {
            std::string arg = "/" + std::to_string(kind);
            std::vector<double> ours = collector.Counter(std::string("BM_") + way + "_Ours" + arg, "items_per_second");
            std::vector<double> peer =
                collector.Counter(std::string("BM_") + way + "_Lib60870" + arg, "items_per_second");
            // Both lists hold rates, so a ratio above 1 means ours is the faster.
            bench::Ratio r = bench::RatioOf(ours, peer);
            std::printf("  %s %-14s ours %12.0f/s  lib60870 %12.0f/s  ratio %.2f [%.2f-%.2f]\n", way,
                        KindName(kind), bench::Median(ours), bench::Median(peer), r.median, r.low, r.high);
        }
    return status;
}
