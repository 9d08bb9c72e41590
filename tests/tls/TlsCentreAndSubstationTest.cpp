// examples/104-tls-substation-and-centre: the gateway reads a substation
// over TLS as the 104 master and serves a control centre over TLS as the
// 104 slave; lib60870-C with its TLS layer (mbedTLS) plays both peers. The
// certificates are made for the test with openssl and their paths put in
// place of the example's /etc/kavex-gw/tls/.
#include <cstdlib>
#include <memory>

#include "ExamplePlant.h"
#include "IecPeers.h"
#include "PlantChecks.h"

extern "C" {
#include "tls_config.h"
}

namespace kavex::test::examples {

namespace {

// A peer's TLS configuration: its own certificate of the test CA, the CA,
// chain validation; keys on the P-256 curve (256 bits).
std::unique_ptr<sTLSConfiguration, void (*)(TLSConfiguration)> PeerTls(const std::string& folder, const std::string& who)
{
    TLSConfiguration tls = TLSConfiguration_create();
    TLSConfiguration_setChainValidation(tls, true);
    TLSConfiguration_setAllowOnlyKnownCertificates(tls, false);
    TLSConfiguration_setMinimumKeyLength(tls, 256);
    EXPECT_TRUE(TLSConfiguration_setOwnCertificateFromFile(tls, (folder + "/" + who + ".pem").c_str()));
    EXPECT_TRUE(TLSConfiguration_setOwnKeyFromFile(tls, (folder + "/" + who + ".key").c_str(), nullptr));
    EXPECT_TRUE(TLSConfiguration_addCACertificateFromFile(tls, (folder + "/ca.pem").c_str()));
    return {tls, TLSConfiguration_destroy};
}

class TlsExample : public ExamplePlant {
protected:
    // The certificates, and the example with their paths.
    void BuildWithCertificates(const std::map<std::string, uint16_t>& tcpPorts)
    {
        certificates = tmp / "tls";
        const std::string script = std::string(KAVEX_SOURCE_DIR) + "/tests/port/network/make-tls-certs.sh";
        ASSERT_EQ(0, std::system(("mkdir -p '" + certificates + "' && bash '" + script + "' '" + certificates + "'").c_str()));
        const fs::path source = fs::path(KAVEX_SOURCE_DIR) / "examples" / "104-tls-substation-and-centre";
        std::string plant = TempDir::Read((source / "plant.toml").string());
        const std::string tlsFolder = "/etc/kavex-gw/tls";
        for (std::size_t at; (at = plant.find(tlsFolder)) != std::string::npos;)
            plant.replace(at, tlsFolder.size(), certificates);
        BuildText(plant, tcpPorts);
    }

    // The example with its substation (a lib60870-C server over TLS) up and
    // the gateway started; the centre's port is scada.
    void StartWithSubstation(uint16_t scada)
    {
        const uint16_t substationPort = ListenPort();
        ASSERT_NO_FATAL_FAILURE(BuildWithCertificates({{"substation", substationPort}, {"scada", scada}}));
        substationTls = PeerTls(certificates, "substation");
        substationHeld = std::make_unique<Substation104>(
            substationPort, std::vector<TableObject>{{1001, M_SP_NA_1, 1}, {2001, M_ME_NC_1, 40.5}}, 7,
            substationTls.get());
        ASSERT_TRUE(WaitUntil([&] { return substationHeld->Running(); }));
        Start({scada});
    }

    std::string certificates;
    std::unique_ptr<sTLSConfiguration, void (*)(TLSConfiguration)> substationTls{nullptr, TLSConfiguration_destroy};
    std::unique_ptr<Substation104> substationHeld;
};

} // namespace

TEST_F(TlsExample, CentreAndSubstationOverTlsAndStrangersRefused)
{
    const uint16_t scada = ListenPort();
    ASSERT_NO_FATAL_FAILURE(StartWithSubstation(scada));
    Substation104& substation = *substationHeld;

    auto centreTls = PeerTls(certificates, "centre");
    {
        Centre104 centre(scada, centreTls.get());
        ASSERT_TRUE(centre.Connect()) << gateway->Out();
        EXPECT_EQ(InterrogateUntil(centre, {{101, {M_SP_NA_1, 0}}, {102, {M_SP_NA_1, 1}}, {201, {M_ME_NC_1, 40.5}}}), "") << gateway->Out();
        EXPECT_EQ(1, substation.Connections());
        substation.Change(2001, 12.25);
        EXPECT_TRUE(ArrivesSpontaneously(centre.image, 201, 12.25)) << gateway->Out();
    }

    // A centre whose certificate another CA signed, and one of the right CA
    // with another name: refused in the handshake, no 104 road.
    for (const char* who : {"stranger", "substation"}) {
        auto tls = PeerTls(certificates, who);
        if (std::string(who) == "stranger")
            TLSConfiguration_addCACertificateFromFile(tls.get(), (certificates + "/ca.pem").c_str());
        Centre104 intruder(scada, tls.get());
        if (intruder.Connect())
            intruder.Interrogate();
        EXPECT_FALSE(intruder.image.Wait([&] { return intruder.image.interrogationsDone > 0; }, 1000)) << who;
    }
    // One WARN for the address within the minute, however many it sends.
    EXPECT_TRUE(gateway->Prints("TLS connection from 127.0.0.1 refused: certificate of")) << gateway->Out();
    // The second refusal (the name not admitted) came within the minute:
    // no WARN of its own.
    EXPECT_EQ(std::string::npos, gateway->Out().find("is not one of the allowed peers")) << gateway->Out();
    // The intruders' refusal is the one warning of the run.
    Stop({"TLS connection from 127.0.0.1 refused: certificate of"});
}

// Frames the gateway sends together reach an mbedTLS centre at once:
// lib60870-C reads one frame per wake-up of its socket, so a second frame
// inside a TLS record it has read would wait for the next bytes on the wire
// (the next test frame, 20 s on). Each interrogation's confirmation, values
// and termination arrive, however often it is asked.
TEST_F(TlsExample, EveryInterrogationIsTerminatedAtOnceForAnMbedTlsCentre)
{
    const uint16_t scada = ListenPort();
    ASSERT_NO_FATAL_FAILURE(StartWithSubstation(scada));
    auto centreTls = PeerTls(certificates, "centre");
    Centre104 centre(scada, centreTls.get());
    ASSERT_TRUE(centre.Connect()) << gateway->Out();
    EXPECT_EQ(InterrogateUntil(centre, {{101, {M_SP_NA_1, 0}}, {102, {M_SP_NA_1, 1}}, {201, {M_ME_NC_1, 40.5}}}), "")
        << gateway->Out();
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        const int done = centre.image.With([&] { return centre.image.interrogationsDone; });
        centre.Interrogate();
        // Far below the 20 s after which the next bytes would bring it.
        ASSERT_TRUE(centre.image.Wait([&] { return centre.image.interrogationsDone > done; }, 5000))
            << gateway->Out();
    }
    Stop({});
}

} // namespace kavex::test::examples
