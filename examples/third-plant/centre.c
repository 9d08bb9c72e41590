/*
 * A control centre's main and standby front-ends for trying the third
 * plant: IEC 60870-5-104 clients built on lib60870-C with its defaults
 * (k = 12, w = 8: a front-end confirms every 8 I frames, or after t2).
 *
 *   centre HOST PORT
 *
 * Commands on standard input, one a line; X names a front-end (A, B, ...):
 *   connect X    open X's connection     startdt X / stopdt X
 *   gi X         station interrogation   close X
 *   quit
 * Everything it sees goes to standard output, one line each:
 *   X connected | X connect-failed | X closed | X startdt-con | X stopdt-con
 *   X i NS            an I frame arrived with send sequence number NS
 *   X ack NR          the front-end confirmed up to NR (S frame or I frame)
 *   X asdu TYPE COT IOA VALUE QUALITY TIME_MS    one line per object
 *   X act TYPE COT NEG                           a command's confirmation
 *   X cmd COMMAND     printed just before a command is carried out
 * where VALUE is the single or double point, the float, the scaled or
 * normalised value or the counter reading, QUALITY the quality bits
 * (counters: 0x80 invalid, 0x40 adjusted, 0x20 carry) and TIME_MS the time
 * tag in ms since 1970 (0 without one).
 */
#include "cs104_connection.h"
#include "hal_thread.h"
#include "hal_time.h"

#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define MAX_FRONT_ENDS 4

static pthread_mutex_t outLock = PTHREAD_MUTEX_INITIALIZER;

static void
say(const char* fmt, ...)
{
    va_list ap;
    pthread_mutex_lock(&outLock);
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    putchar('\n');
    fflush(stdout);
    pthread_mutex_unlock(&outLock);
}

typedef struct {
    char name[8];
    CS104_Connection con;
} FrontEnd;

static FrontEnd frontEnds[MAX_FRONT_ENDS];
static const char* host;
static int port;

static void
rawMessage(void* param, uint8_t* msg, int size, bool sent)
{
    FrontEnd* fe = (FrontEnd*) param;
    if (size < 6)
        return;
    if (sent) {
        /* S frame (01) or I frame (bit 0 clear): both carry N(R) */
        if ((msg[2] & 0x03) == 0x01 || (msg[2] & 0x01) == 0)
            say("%s ack %d", fe->name, (msg[4] | (msg[5] << 8)) >> 1);
    }
    else if ((msg[2] & 0x01) == 0) {
        say("%s i %d", fe->name, (msg[2] | (msg[3] << 8)) >> 1);
    }
}

static void
connectionEvent(void* param, CS104_Connection con, CS104_ConnectionEvent event)
{
    FrontEnd* fe = (FrontEnd*) param;
    (void) con;
    switch (event) {
    case CS104_CONNECTION_OPENED: say("%s opened", fe->name); break;
    case CS104_CONNECTION_CLOSED: say("%s closed", fe->name); break;
    case CS104_CONNECTION_FAILED: say("%s failed", fe->name); break;
    case CS104_CONNECTION_STARTDT_CON_RECEIVED: say("%s startdt-con", fe->name); break;
    case CS104_CONNECTION_STOPDT_CON_RECEIVED: say("%s stopdt-con", fe->name); break;
    }
}

static uint64_t
timeOf(CP56Time2a t)
{
    return t ? CP56Time2a_toMsTimestamp(t) : 0;
}

static bool
asduReceived(void* param, int address, CS101_ASDU asdu)
{
    FrontEnd* fe = (FrontEnd*) param;
    (void) address;
    TypeID type = CS101_ASDU_getTypeID(asdu);
    int cot = CS101_ASDU_getCOT(asdu);
    int n = CS101_ASDU_getNumberOfElements(asdu);

    if (type >= C_SC_NA_1) {
        say("%s act %d %d %d", fe->name, (int) type, cot, CS101_ASDU_isNegative(asdu) ? 1 : 0);
        return true;
    }
    for (int i = 0; i < n; i++) {
        InformationObject io = CS101_ASDU_getElement(asdu, i);
        if (!io)
            continue;
        int ioa = InformationObject_getObjectAddress(io);
        char value[64] = "?";
        int quality = 0;
        uint64_t ms = 0;
        switch (type) {
        case M_SP_NA_1:
        case M_SP_TB_1:
            snprintf(value, sizeof value, "%d", SinglePointInformation_getValue((SinglePointInformation) io) ? 1 : 0);
            quality = SinglePointInformation_getQuality((SinglePointInformation) io);
            if (type == M_SP_TB_1)
                ms = timeOf(SinglePointWithCP56Time2a_getTimestamp((SinglePointWithCP56Time2a) io));
            break;
        case M_DP_NA_1:
        case M_DP_TB_1:
            snprintf(value, sizeof value, "%d", (int) DoublePointInformation_getValue((DoublePointInformation) io));
            quality = DoublePointInformation_getQuality((DoublePointInformation) io);
            if (type == M_DP_TB_1)
                ms = timeOf(DoublePointWithCP56Time2a_getTimestamp((DoublePointWithCP56Time2a) io));
            break;
        case M_ME_NC_1:
        case M_ME_TF_1:
            snprintf(value, sizeof value, "%.6g", (double) MeasuredValueShort_getValue((MeasuredValueShort) io));
            quality = MeasuredValueShort_getQuality((MeasuredValueShort) io);
            if (type == M_ME_TF_1)
                ms = timeOf(MeasuredValueShortWithCP56Time2a_getTimestamp((MeasuredValueShortWithCP56Time2a) io));
            break;
        case M_ME_NB_1:
        case M_ME_TE_1:
            snprintf(value, sizeof value, "%d", MeasuredValueScaled_getValue((MeasuredValueScaled) io));
            quality = MeasuredValueScaled_getQuality((MeasuredValueScaled) io);
            break;
        case M_ME_NA_1:
        case M_ME_TD_1:
            snprintf(value, sizeof value, "%.6g", (double) MeasuredValueNormalized_getValue((MeasuredValueNormalized) io));
            quality = MeasuredValueNormalized_getQuality((MeasuredValueNormalized) io);
            break;
        case M_IT_NA_1:
        case M_IT_TB_1: {
            BinaryCounterReading bcr = IntegratedTotals_getBCR((IntegratedTotals) io);
            snprintf(value, sizeof value, "%d", BinaryCounterReading_getValue(bcr));
            quality = (BinaryCounterReading_isInvalid(bcr) ? 0x80 : 0) |
                      (BinaryCounterReading_isAdjusted(bcr) ? 0x40 : 0) |
                      (BinaryCounterReading_hasCarry(bcr) ? 0x20 : 0);
            if (type == M_IT_TB_1)
                ms = timeOf(IntegratedTotalsWithCP56Time2a_getTimestamp((IntegratedTotalsWithCP56Time2a) io));
            break;
        }
        default:
            break;
        }
        say("%s asdu %d %d %d %s %d %llu", fe->name, (int) type, cot, ioa, value, quality,
            (unsigned long long) ms);
        InformationObject_destroy(io);
    }
    return true;
}

static FrontEnd*
frontEnd(const char* name, bool create)
{
    for (int i = 0; i < MAX_FRONT_ENDS; i++)
        if (frontEnds[i].con && strcmp(frontEnds[i].name, name) == 0)
            return &frontEnds[i];
    if (!create)
        return NULL;
    for (int i = 0; i < MAX_FRONT_ENDS; i++) {
        FrontEnd* fe = &frontEnds[i];
        if (fe->con)
            continue;
        snprintf(fe->name, sizeof fe->name, "%s", name);
        fe->con = CS104_Connection_create(host, port);
        CS104_Connection_setConnectionHandler(fe->con, connectionEvent, fe);
        CS104_Connection_setASDUReceivedHandler(fe->con, asduReceived, fe);
        CS104_Connection_setRawMessageHandler(fe->con, rawMessage, fe);
        CS101_AppLayerParameters al = CS104_Connection_getAppLayerParameters(fe->con);
        al->originatorAddress = 3;
        return fe;
    }
    return NULL;
}

int
main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s HOST PORT\n", argv[0]);
        return 2;
    }
    host = argv[1];
    port = atoi(argv[2]);

    char line[256];
    while (fgets(line, sizeof line, stdin)) {
        char cmd[32] = "", name[8] = "";
        if (sscanf(line, "%31s %7s", cmd, name) < 1)
            continue;
        if (strcmp(cmd, "quit") == 0)
            break;
        FrontEnd* fe = frontEnd(name, strcmp(cmd, "connect") == 0);
        if (!fe) {
            say("%s unknown", name);
            continue;
        }
        /* each command is echoed before it is sent: what the front-ends
         * printed before this line happened before it */
        say("%s cmd %s", fe->name, cmd);
        if (strcmp(cmd, "connect") == 0) {
            CS104_APCIParameters apci = CS104_Connection_getAPCIParameters(fe->con);
            say("%s params k=%d w=%d t1=%d t2=%d t3=%d", fe->name, apci->k, apci->w, apci->t1, apci->t2, apci->t3);
            if (CS104_Connection_connect(fe->con))
                say("%s connected", fe->name);
            else
                say("%s connect-failed", fe->name);
        }
        else if (strcmp(cmd, "startdt") == 0)
            CS104_Connection_sendStartDT(fe->con);
        else if (strcmp(cmd, "stopdt") == 0)
            CS104_Connection_sendStopDT(fe->con);
        else if (strcmp(cmd, "gi") == 0)
            CS104_Connection_sendInterrogationCommand(fe->con, CS101_COT_ACTIVATION, 1, IEC60870_QOI_STATION);
        else if (strcmp(cmd, "close") == 0) {
            CS104_Connection_destroy(fe->con);
            fe->con = NULL;
            say("%s destroyed", name);
        }
    }
    for (int i = 0; i < MAX_FRONT_ENDS; i++)
        if (frontEnds[i].con)
            CS104_Connection_destroy(frontEnds[i].con);
    return 0;
}
