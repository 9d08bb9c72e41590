/*
 * Builds the requests sent to the co-processor and decodes the frames received from it. Each
 * constructor fills in address, sub-address and data; the function code stays 0, a data frame,
 * unless it is set explicitly. ToBytes runs the packet through Emit, which takes the length from
 * the data itself and appends the sum. The decoding constructor goes the other way and checks that
 * sum before it stores any field.
 */
#include "coprocessor/GwPacket.h"

#include "port/setup/SerialPortSetup.h"

namespace {

// Keeps only the low 16 bits: 59999 (0xEA5F) is stored as 5F EA, while 70000 would be stored as
// 4464.
void PutU16(GwPacket::Bytes& data, uint32_t value)
{
    data.push_back(static_cast<uint8_t>(value & 0xFF));
    data.push_back(static_cast<uint8_t>((value >> 8) & 0xFF));
}

// The codes stay below 16 because the serial setup builder puts its own flags into the bits above
// them.
uint8_t BaudCode(uint32_t baud)
{
    switch (baud) {
    case 300: return 1;
    case 600: return 2;
    case 1200: return 3;
    case 2400: return 4;
    case 4800: return 5;
    case 19200: return 7;
    case 38400: return 8;
    default: return 6;  // 9600 and every rate the co-processor does not know
    }
}

} // namespace

GwPacket::GwPacket(PacketType kind)
{
    switch (kind) {
    case PACKET_POLL: mFunction = FCODE_POLL; break;
    case PACKET_RESET_LINK: mFunction = FCODE_RESET_LINK; break;
    case PACKET_POLL_TIME: mData = {0x01}; break;
    case PACKET_POLL_TIME_INV: mData = {0x05}; break;
    case PACKET_POLL_DI: mAddress = 8; mData = {0x0A}; break;
    case PACKET_INDICATOR_PANEL: mAddress = 7; mData = {0x00, 0x00}; break;
    case PACKET_ANNOUNCIATOR: mAddress = 7; mData = {0x00, 0x01}; break;
    case PACKET_POLL_CLEAR_SETUP: mData = {0x03}; break;
    case PACKET_RESET_DSP: mData = {0x04}; break;
    default: break;
    }
}

GwPacket::GwPacket(const boost::posix_time::ptime& utc)
{
    const auto date = utc.date();
    const auto tod = utc.time_of_day();
    // Seconds and milliseconds share one 16-bit field: 42.250 s gives 42250 (0xA50A), stored as 0A
    // A5. The largest value, 59999, still fits.
    const uint32_t ms = static_cast<uint32_t>(tod.seconds()) * 1000u
                        + static_cast<uint32_t>(tod.total_milliseconds() % 1000);
    mData.push_back(0x00);
    PutU16(mData, ms);
    mData.push_back(static_cast<uint8_t>(tod.minutes()));
    mData.push_back(static_cast<uint8_t>(tod.hours()));
    mData.push_back(static_cast<uint8_t>(date.day()));
    mData.push_back(static_cast<uint8_t>(date.month()));
    mData.push_back(static_cast<uint8_t>(date.year() % 100));
}

GwPacket::GwPacket(int address, uint8_t a, uint8_t b, uint8_t subAddress)
    : mAddress(address), mSubAddress(subAddress)
{
    mData = {static_cast<uint8_t>(address == 8 ? 0x14 : 0x01), a, b};
}

GwPacket::GwPacket(const Gateway::Port::SerialPortSetup& setup, uint32_t portIndex) : mAddress(1)
{
    // The low four bits hold the baud code, bit 4 means 7 data bits, bit 5 means 2 stop bits, and
    // bits 6 and 7 hold the parity. 9600 baud with 7 data bits, 2 stop bits and parity 2 gives
    // 0x06 + 0x10 + 0x20 + 0x80 = 0xB6. Other parity values leave the top bits 0.
    uint8_t line = BaudCode(setup.GetBaudRate());
    if (setup.GetDataBits() == 7)
        line |= 0x10;
    if (setup.GetStopBits() == 2)
        line |= 0x20;
    const uint32_t parity = setup.GetParity();
    if (parity == 1 || parity == 2)
        line |= static_cast<uint8_t>(parity << 6);
    uint8_t options = 0;
    const uint32_t flow = setup.GetFlowControl();
    // Both flow control values set the same bit, so the frame does not tell them apart.
    if (flow == 1 || flow == 2)
        options |= 0x01;
    if (setup.GetSuppressEcho())
        options |= 0x04;
    mData = {static_cast<uint8_t>(0x10 | (portIndex & 0x0F)), 0x02, line, options};
}

GwPacket::GwPacket(const DiConf& conf) : mAddress(8), mSubAddress(static_cast<uint8_t>(conf.mModule))
{
    mData = {0x00, conf.mChannel, static_cast<uint8_t>(conf.mFlags & 0x07), conf.mFilter1};
    PutU16(mData, conf.mFilter2);
    // A single byte between two-byte fields: the order of these calls is the layout of the
    // request, and it does not follow the numbering of the filters.
    mData.push_back(conf.mFilter5);
    PutU16(mData, conf.mFilter3);
    PutU16(mData, conf.mFilter4);
}

GwPacket::GwPacket(const DoConf& conf) : mAddress(8), mSubAddress(static_cast<uint8_t>(conf.mModule))
{
    mData = {0x01, conf.mChannel, static_cast<uint8_t>(conf.mFlags & 0x01)};
    PutU16(mData, conf.mPulseLength);
}

GwPacket::GwPacket(const AiConf& conf) : mAddress(6), mSubAddress(static_cast<uint8_t>(conf.mModule))
{
    mData = {0x01, static_cast<uint8_t>(conf.mChannel), static_cast<uint8_t>(conf.mScaleMode)};
    PutU16(mData, conf.mFilterValue);
}

GwPacket::GwPacket(int address, int function) : mAddress(address), mFunction(function) {}

GwPacket::GwPacket(const Bytes& frame)
{
    // Set first, so that each early return below reports failure with the header fields still at
    // their defaults.
    mDecodeResult = -1;
    if (frame.size() < 4 || Sum(frame, 1) != frame.back())
        return;
    // A data frame also needs its length byte, hence at least 5 bytes; the other functions manage
    // with 4: start, address, function and sum.
    const uint8_t function = frame[2] >> 4;
    if (function == FCODE_DATA && frame.size() < 5)
        return;
    mAddress = frame[1] >> 4;
    mSubAddress = frame[1] & 0x0F;
    mFunction = function;
    mDirectionBit = (frame[2] >> 3) & 0x01;
    mToggleBit = frame[2] & 0x01;
    if (mFunction == FCODE_DATA) {
        // In AB 10 00 02 05 07 C9 the length is 2 and the data is 05 07, the part between the
        // length byte and the sum.
        mLength = frame[3];
        mData.assign(frame.begin() + 4, frame.end() - 1);
    }
    mDecodeResult = 1;
}

GwPacket::Bytes GwPacket::ToBytes() const
{
    Bytes out;
    Emit([&out](uint8_t b) { out.push_back(b); });
    return out;
}

uint8_t GwPacket::Sum(const Bytes& frame, std::size_t skipLast)
{
    uint8_t sum = 0;
    // The sizes are unsigned, so a frame no longer than skipLast must give 0 here instead of
    // wrapping to a huge count.
    const std::size_t n = frame.size() > skipLast ? frame.size() - skipLast : 0;
    for (std::size_t i = 0; i < n; ++i)
        sum = static_cast<uint8_t>(sum + frame[i]);
    return sum;
}

GwPacket::PacketType GwPacket::GetKind() const
{
    // Recognised by content, so 0x05 has to stay equal to the byte that the PACKET_POLL_TIME_INV
    // request is built with.
    if (mFunction == FCODE_DATA && mAddress == 0 && !mData.empty() && mData.front() == 0x05)
        return PACKET_POLL_TIME_INV;
    return PACKET_POLL;
}

const char* GwPacket::KindName(PacketType kind)
{
    switch (kind) {
    case PACKET_POLL: return "poll";
    case PACKET_RESET_LINK: return "reset link";
    case PACKET_SEND_TIME: return "send time";
    case PACKET_POLL_TIME: return "poll time";
    case PACKET_POLL_TIME_INV: return "poll time w/ inv";
    case PACKET_POLL_DI: return "poll di";
    case PACKET_INDICATOR_PANEL: return "indicator panel";
    case PACKET_ANNOUNCIATOR: return "announciator";
    case PACKET_POLL_CLEAR_SETUP: return "poll clear setup";
    case PACKET_RESET_DSP: return "reset DSP";
    }
    return "unknown";
}
