#include "iec/link104/Apci.h"

namespace Iec::Apci {

void EncodeI(uint8_t* out, uint32_t asduLength, uint16_t ns, uint16_t nr)
{
    out[0] = kStart;
    out[1] = static_cast<uint8_t>(asduLength + 4);
    PutSequence(out + 2, ns);
    PutSequence(out + 4, nr);
}

void EncodeS(uint8_t* out, uint16_t nr)
{
    out[0] = kStart;
    out[1] = 4;
    out[2] = 0x01;
    out[3] = 0x00;
    PutSequence(out + 4, nr);
}

void EncodeU(uint8_t* out, uint8_t function)
{
    out[0] = kStart;
    out[1] = 4;
    out[2] = function;
    out[3] = 0x00;
    out[4] = 0x00;
    out[5] = 0x00;
}

const char* UFormatName(uint8_t function)
{
    switch (function) {
    case kStartDtAct: return "STARTDT_ACT";
    case kStartDtCon: return "STARTDT_CON";
    case kStopDtAct: return "STOPDT_ACT";
    case kStopDtCon: return "STOPDT_CON";
    case kTestFrAct: return "TESTFR_ACT";
    case kTestFrCon: return "TESTFR_CON";
    default: return "UFORMAT_UNKNOWN";
    }
}

Parameters CheckParameters(Parameters requested, std::string& messages)
{
    Parameters p = requested;
    messages.clear();
    if (p.k < 1 || p.k > kMaxK) {
        messages += "k " + std::to_string(p.k) + " outside 1.." + std::to_string(kMaxK) + ", using " +
                    std::to_string(kDefaultK) + "\n";
        p.k = kDefaultK;
    }
    const uint32_t wLimit = p.k == 1 ? 1 : p.k - 1;
    if (p.w < 1 || p.w > wLimit) {
        const uint32_t w = kDefaultW <= wLimit ? kDefaultW : wLimit;
        messages += "w " + std::to_string(p.w) + " outside 1.." + std::to_string(wLimit) + " (below k " +
                    std::to_string(p.k) + "), using " + std::to_string(w) + "\n";
        p.w = w;
    }
    if (p.t < 1 || p.t > 255) {
        messages += "T " + std::to_string(p.t) + " s outside 1..255 s, using " + std::to_string(kDefaultT) + " s\n";
        p.t = kDefaultT;
    }
    return p;
}

} // namespace Iec::Apci
