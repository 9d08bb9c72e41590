// libFuzzer target for the byte images of the messages between protocols
// and the core. The input is a 32-bit event code (little-endian) followed by
// an image. The image is read into the message class of that code in each
// direction, and into every other class as well, and every field is read
// back: reading never goes past the image (the fuzzer's input buffer has
// exactly the input's length), a read image is the input's bytes, and a
// time tag that decodes encodes back to the same time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <type_traits>
#include <utility>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "database/messages/EventMessages.h"

namespace {

using protocol::Event::ReadImage;

template <class T, class = void>
struct HasEvent : std::false_type {};
template <class T>
struct HasEvent<T, std::void_t<decltype(std::declval<const T&>().event())>> : std::true_type {};
template <class T, class = void>
struct HasTimetag : std::false_type {};
template <class T>
struct HasTimetag<T, std::void_t<decltype(std::declval<const T&>().timetag())>> : std::true_type {};
template <class T, class = void>
struct HasIndexFlags : std::false_type {};
template <class T>
struct HasIndexFlags<T, std::void_t<decltype(std::declval<const T&>().getIndex()),
                                    decltype(std::declval<const T&>().getFlags())>> : std::true_type {};
template <class T, class = void>
struct HasValue : std::false_type {};
template <class T>
struct HasValue<T, std::void_t<decltype(std::declval<const T&>().getValue())>> : std::true_type {};
template <class T, class = void>
struct HasResponseType : std::false_type {};
template <class T>
struct HasResponseType<T, std::void_t<decltype(std::declval<const T&>().getResponseType())>> : std::true_type {};
template <class T, class = void>
struct HasTimeCode : std::false_type {};
template <class T>
struct HasTimeCode<T, std::void_t<decltype(std::declval<const T&>().getTimeCode())>> : std::true_type {};

volatile std::uint64_t g_sink;

void Sink(std::uint64_t v) { g_sink = g_sink + v; }

// A time tag that decodes to a time encodes back to a tag of the same time.
void CheckTimetag(const protocol::Event::STimetag& tag)
{
    boost::posix_time::ptime time;
    try {
        time = protocol::Event::toPtime(tag);
    } catch (const std::exception&) {
        return;  // a date outside the calendar is refused by the date library
    }
    if (time.is_special() || time.date().year() > 9999)
        return;
    protocol::Event::STimetag again;
    protocol::Event::toTimetag(again, time);
    if (protocol::Event::toPtime(again) != time)
        std::abort();
}

template <class T>
void Touch(const T& message)
{
    Sink(message.getEventCode());
    Sink(std::strlen(message.getEventName()));
    if constexpr (HasIndexFlags<T>::value) {
        Sink(message.getIndex());
        Sink(message.getFlags());
    }
    if constexpr (HasValue<T>::value) {
        const auto value = message.getValue();
        Sink(static_cast<std::uint64_t>(value == value));
    }
    if constexpr (HasResponseType<T>::value) {
        // The type the flag bits stand for gives those bits back.
        std::uint8_t bits = 0;
        const std::int32_t type = message.getResponseType();
        if (protocol::Event::ResponseBitsFromType(type, bits)
            && protocol::Event::ResponseTypeFromFlags(bits) != type)
            std::abort();
    }
    if constexpr (HasEvent<T>::value)
        Touch(message.event());
    if constexpr (HasTimetag<T>::value) {
        CheckTimetag(message.timetag());
        Sink(message.getTimeInvalid());
    }
    if constexpr (HasTimeCode<T>::value) {
        const std::int64_t code = message.getTimeCode();
        Sink(static_cast<std::uint64_t>(code));
        const boost::posix_time::ptime time = message.getTime();
        if (!time.is_special() && T::TimeCode(time) != code)
            std::abort();  // a time code that is a time maps back to itself
    }
}

template <class T>
bool Read(const uint8_t* image, std::uint32_t length)
{
    T message;
    if (!ReadImage(image, length, message))
        return false;
    if (length != sizeof(T) || std::memcmp(message.image(), image, length) != 0)
        std::abort();
    Touch(message);
    return true;
}

template <class... T>
int ReadAll(const uint8_t* image, std::uint32_t length)
{
    return (0 + ... + (Read<T>(image, length) ? 1 : 0));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4 || size > 4 + 256)
        return 0;
    const std::uint32_t code = protocol::Event::Bytes::LoadU32(data);
    const uint8_t* image = data + 4;
    const auto length = static_cast<std::uint32_t>(size - 4);

    // The lengths the two directions expect for the code.
    const std::uint32_t toCore = protToCore::ImageSize(code);
    const std::uint32_t toProtocol = coreToProt::ImageSize(code);
    // (A protocol-initialized message travels with any length.)
    if (protToCore::IsValidLength(code, length) && code != protToCore::PROTOCOL_INITIALIZED && length != toCore)
        std::abort();
    if (coreToProt::IsValidLength(code, length) && length != toProtocol)
        std::abort();
    Sink(std::strlen(protocol::Event::EventNameOfClass(code)));
    if (length >= 4)
        Sink(std::strlen(protocol::Event::EventNameOfClass(protocol::Event::Bytes::LoadU32(image))));

    ReadAll<protToCore::SEventAcknowledge, protToCore::SEventPortDisconnect, protToCore::SEventTimesync,
            protToCore::SEventPollInputStatus, protToCore::SEventPollEvents,
            protToCore::SEventDigitalOutputCommand, protToCore::SEventDigitalOutputResponse,
            protToCore::SEventDigitalInput, protToCore::SEventAnalogInput, protToCore::SEventCounterInput,
            protToCore::SEventDigitalInputWithTimetag, protToCore::SEventAnalogInputWithTimetag,
            protToCore::SEventCounterInputWithTimetag, protToCore::SEventProtocolInitialized,
            coreToProt::SEventGatewayInitialized, coreToProt::SEventSendTimesync,
            coreToProt::SEventRefreshAllValues, coreToProt::SEventDigitalOutputCommand,
            coreToProt::SEventDigitalOutputResponse, coreToProt::SEventDigitalInput,
            coreToProt::SEventAnalogInput, coreToProt::SEventCounterInput,
            coreToProt::SEventDigitalInputWithTimetag, coreToProt::SEventAnalogInputWithTimetag,
            coreToProt::SEventCounterInputWithTimetag>(image, length);

    // A bare time tag.
    if (length == sizeof(protocol::Event::STimetag)) {
        protocol::Event::STimetag tag;
        std::memcpy(tag.bytes, image, sizeof tag.bytes);
        CheckTimetag(tag);
    }
    return 0;
}
