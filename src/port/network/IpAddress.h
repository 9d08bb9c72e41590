#pragma once
// IPv4 address value of the port layer: the client IP mask and remote address
// of TCP setups and the address, netmask and gateway of network interfaces.
#include <cstdint>
#include <iosfwd>
#include <string>

#include "object/model/BaseObject.h"
#include "object/model/Streamable.h"

namespace Gateway::Port::Network {

class IpAddress : public Gateway::Object::BaseObject, public Gateway::Object::Streamable {
public:
    // 0.0.0.0
    IpAddress();
    // Octet 1 is the most significant (the first number of the dotted text).
    IpAddress(uint8_t octet1, uint8_t octet2, uint8_t octet3, uint8_t octet4);
    // Parse of the text; never fails (see Parse).
    explicit IpAddress(const std::string& text);
    // A copy takes the source's text and the octets parsed from it.
    IpAddress(const IpAddress& other);
    IpAddress& operator=(const IpAddress& other);
    ~IpAddress() override;

    // Keeps the text and reads the octets leniently: a number, any one
    // character, a number ... (blanks before each item skipped, each number
    // kept to its low 8 bits). Reading stops at the first item that cannot be
    // read; that octet and the later ones are 0. Use ParseSetupText where a
    // malformed text must be refused.
    void Parse(const std::string& text);

    // The kept text; for an address made from octets the dotted form.
    const std::string& ToString() const;
    // Always the dotted form of the octets, whatever text was kept: the form
    // to put into shell commands.
    std::string ToDottedString() const;

    bool IsNull() const;
    // Unsigned 32-bit order, octet 1 the most significant.
    bool operator<(const IpAddress& other) const;
    uint32_t ToUint32() const;

    virtual uint8_t GetOctet1() const;
    virtual uint8_t GetOctet2() const;
    virtual uint8_t GetOctet3() const;
    virtual uint8_t GetOctet4() const;

    // Writes ToString().
    void Print(std::ostream& out) const override;

    // True for exactly four decimal numbers of one to three digits, each at
    // most 255, separated by single dots, with nothing before or after.
    static bool IsDottedQuad(const std::string& text);
    // The address of a text read from a setup. A text that is not a dotted
    // quad is a setup error: it is logged on "Gateway.Port.Setup" naming
    // `what` (the setup element) and thrown as Gateway::Port::PortSetupError,
    // so a typo never turns into a wider client mask or 0.0.0.0.
    static IpAddress ParseSetupText(const std::string& text, const std::string& what);

private:
    std::string m_text;
    uint8_t m_octet1 = 0;
    uint8_t m_octet2 = 0;
    uint8_t m_octet3 = 0;
    uint8_t m_octet4 = 0;
};

} // namespace Gateway::Port::Network
