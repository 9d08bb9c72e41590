#include "setuptool/SettingKeys.h"

namespace Gateway::SetupTool {

namespace {

// The entries by kind of setting.
template <typename O>
SettingKey<O> Text(const char* key, std::string O::*text, const char* defaultText = "")
{
    SettingKey<O> entry{key};
    entry.text = text;
    entry.defaultText = defaultText;
    return entry;
}

template <typename O>
SettingKey<O> Number(const char* key, uint32_t O::*number, uint32_t min, uint32_t max, uint32_t defaultNumber)
{
    SettingKey<O> entry{key};
    entry.number = number;
    entry.min = min;
    entry.max = max;
    entry.defaultNumber = defaultNumber;
    return entry;
}

template <typename O>
SettingKey<O> Optional(const char* key, std::optional<uint32_t> O::*number, uint32_t min, uint32_t max)
{
    SettingKey<O> entry{key};
    entry.optionalNumber = number;
    entry.min = min;
    entry.max = max;
    return entry;
}

template <typename O>
SettingKey<O> Flag(const char* key, bool O::*flag, bool defaultFlag)
{
    SettingKey<O> entry{key};
    entry.flag = flag;
    entry.defaultFlag = defaultFlag;
    return entry;
}

using F = FileSettings;
const std::vector<SettingKey<F>> kFileKeys = {
    Flag("cross-checks", &F::crossChecks, true),
    Flag("comment-block", &F::commentBlock, true),
    Number("comment-block-size", &F::blockSize, 1, 9, 9),
    Optional("odd-byte", &F::oddByte, 0, 255),
    Optional("file-length-words", &F::lengthWords, 0, 65535),
};

using S = XmlSettings;
const std::vector<SettingKey<S>> kXmlKeys = {
    Text("device-id", &S::deviceId, "Gateway"),
    Text("logger", &S::logger),
    Text("timezone", &S::timezone),
    Text("extra", &S::extra),
};

using L = XmlFrameLengths;
const std::vector<SettingKey<L>> kFrameLengthKeys = {
    Optional("link-address-length", &L::linkAddress, 1, 2),
    Optional("cause-of-transmission-length", &L::cause, 1, 2),
};

using P = XmlPortSettings;
const std::vector<SettingKey<P>> kPortKeys = {
    Number("connections", &P::connections, 1, 4, 1),
    // Read as an address by the port's own code, before these keys.
    Text("standby-address", &P::standbyAddress),
    Optional("standby-tcp-port", &P::standbyTcpPort, 0, 65535),
};

using T = XmlTls;
const std::vector<SettingKey<T>> kTlsKeys = {
    Flag("tls", &T::on, false),
    // The files are always written.
    Text("tls-ca", &T::ca, nullptr),
    Text("tls-certificate", &T::certificate, nullptr),
    Text("tls-key", &T::key, nullptr),
    Text("tls-crl", &T::crl),
    // Read as versions by the port's own code, before these keys.
    Text("tls-versions", &T::versions, "1.2 1.3"),
    Number("tls-rekey", &T::rekeyMinutes, 0, 10080, 60),
};

} // namespace

const std::vector<SettingKey<FileSettings>>& FileSettingKeys() { return kFileKeys; }
const std::vector<SettingKey<XmlSettings>>& XmlSettingKeys() { return kXmlKeys; }
const std::vector<SettingKey<XmlFrameLengths>>& FrameLengthKeys() { return kFrameLengthKeys; }
const std::vector<SettingKey<XmlPortSettings>>& PortSettingKeys() { return kPortKeys; }
const std::vector<SettingKey<XmlTls>>& TlsSettingKeys() { return kTlsKeys; }

} // namespace Gateway::SetupTool
