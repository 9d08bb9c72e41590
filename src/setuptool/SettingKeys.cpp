#include "setuptool/SettingKeys.h"

namespace Gateway::SetupTool {

const std::vector<SettingKey<FileSettings>>& FileSettingKeys()
{
    using F = FileSettings;
    static const std::vector<SettingKey<F>> keys = {
        {"cross-checks", nullptr, nullptr, nullptr, 0, 0, "", 0, &F::crossChecks, true},
        {"comment-block", nullptr, nullptr, nullptr, 0, 0, "", 0, &F::commentBlock, true},
        {"comment-block-size", nullptr, &F::blockSize, nullptr, 1, 9, "", 9},
        {"odd-byte", nullptr, nullptr, &F::oddByte, 0, 255},
        {"file-length-words", nullptr, nullptr, &F::lengthWords, 0, 65535},
    };
    return keys;
}

const std::vector<SettingKey<XmlSettings>>& XmlSettingKeys()
{
    using S = XmlSettings;
    static const std::vector<SettingKey<S>> keys = {
        {"device-id", &S::deviceId, nullptr, nullptr, 0, 0, "Gateway"},
        {"logger", &S::logger},
        {"timezone", &S::timezone},
        {"extra", &S::extra},
    };
    return keys;
}

const std::vector<SettingKey<XmlFrameLengths>>& FrameLengthKeys()
{
    using F = XmlFrameLengths;
    static const std::vector<SettingKey<F>> keys = {
        {"link-address-length", nullptr, nullptr, &F::linkAddress, 1, 2},
        {"cause-of-transmission-length", nullptr, nullptr, &F::cause, 1, 2},
    };
    return keys;
}

const std::vector<SettingKey<XmlPortSettings>>& PortSettingKeys()
{
    using P = XmlPortSettings;
    static const std::vector<SettingKey<P>> keys = {
        {"connections", nullptr, &P::connections, nullptr, 1, 4, "", 1},
        // Read as an address by the port's own code, before these keys.
        {"standby-address", &P::standbyAddress},
        {"standby-tcp-port", nullptr, nullptr, &P::standbyTcpPort, 0, 65535},
    };
    return keys;
}

const std::vector<SettingKey<XmlTls>>& TlsSettingKeys()
{
    using T = XmlTls;
    static const std::vector<SettingKey<T>> keys = {
        {"tls", nullptr, nullptr, nullptr, 0, 0, "", 0, &T::on, false},
        {"tls-ca", &T::ca, nullptr, nullptr, 0, 0, nullptr},
        {"tls-certificate", &T::certificate, nullptr, nullptr, 0, 0, nullptr},
        {"tls-key", &T::key, nullptr, nullptr, 0, 0, nullptr},
        {"tls-crl", &T::crl},
        // Read as versions by the port's own code, before these keys.
        {"tls-versions", &T::versions, nullptr, nullptr, 0, 0, "1.2 1.3"},
        {"tls-rekey", nullptr, &T::rekeyMinutes, nullptr, 0, 10080, "", 60},
    };
    return keys;
}

} // namespace Gateway::SetupTool
