#pragma once
// The answer both lib60870-C peers of the benchmarks give to a station
// interrogation: the confirmation, count single points from the address
// first (every odd one ON) in ASDUs as full as they go, the termination.
// Include after lib60870's cs104_slave.h and information_objects_internal.h.
namespace bench {

inline void AnswerWithSinglePoints(IMasterConnection connection, CS101_ASDU request, int first, int count,
                                   int commonAddress)
{
    IMasterConnection_sendACT_CON(connection, request, false);
    CS101_AppLayerParameters parameters = IMasterConnection_getApplicationLayerParameters(connection);
    CS101_ASDU asdu = nullptr;
    for (int i = 0; i < count; ++i) {
        struct sSinglePointInformation point;
        SinglePointInformation_create(&point, first + i, (i & 1) != 0, IEC60870_QUALITY_GOOD);
        for (;;) {
            if (asdu == nullptr)
                asdu = CS101_ASDU_create(parameters, false, CS101_COT_INTERROGATED_BY_STATION, 0, commonAddress,
                                         false, false);
            if (CS101_ASDU_addInformationObject(asdu, reinterpret_cast<InformationObject>(&point)))
                break;
            IMasterConnection_sendASDU(connection, asdu);
            CS101_ASDU_destroy(asdu);
            asdu = nullptr;
        }
    }
    if (asdu != nullptr) {
        IMasterConnection_sendASDU(connection, asdu);
        CS101_ASDU_destroy(asdu);
    }
    IMasterConnection_sendACT_TERM(connection, request);
}

} // namespace bench
