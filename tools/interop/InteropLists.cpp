// kavex-interop: prints the interoperability lists of docs/ from the
// codecs' own tables, in the order of the standard's interoperability
// clause. "kavex-interop 104 > docs/interoperability-104.md" and so on for
// 101, 103 and modbus (docs/modbus-function-codes.md); a test compares the
// committed lists with this output.
#include <cstdio>
#include <cstring>
#include <string>

#include "field/modbus/FunctionCodes.h"
#include "iec/C101Data.h"
#include "iec/IecStack.h"
#include "iec/app/Iec101Types.h"
#include "iec/link104/Apci.h"
#include "iec/master103/Iec103Types.h"

namespace {

namespace T = Iec101Types;
namespace M = Gateway::Protocol::Modbus::FunctionCodes;

// Writes a set of causes as numbers, with runs of three or more joined by a dash: causes 1, 3, 5,
// 6 and 7 give "1, 3, 5-7", while 5 and 6 alone give "5, 6".
std::string CauseText(T::Causes causes)
{
    // Tested before the loop, which would otherwise spell this value out as cause numbers.
    if (causes == T::kAnyCause)
        return "any";
    // An empty set gets a dash so that the table cell is not blank.
    if (causes == 0)
        return "-";
    std::string text;
    // A cause is a six-bit number, hence the bound of 64; 0 is not used as a cause.
    for (unsigned c = 1; c < 64; ++c) {
        if (!T::Has(causes, c))
            continue;
        unsigned last = c;
        // Extends the run as far as it goes. The bound is tested first, so that Has is not asked
        // about cause 64.
        while (last + 1 < 64 && T::Has(causes, last + 1))
            ++last;
        if (!text.empty())
            text += ", ";
        text += std::to_string(c);
        if (last > c + 1)
            text += "-" + std::to_string(last);
        else if (last == c + 1)
            text += ", " + std::to_string(last);
        // Continues behind the run; without this its remaining members would be printed again.
        c = last;
    }
    return text;
}

// The boxes are Markdown task list marks.
const char* Box(bool on) { return on ? "[x]" : "[ ]"; }

// Tells whether the type table has the type for this profile. An identifier without a row counts
// as not served, so a box loses its mark when its row is taken out of the table.
bool Serves(uint8_t id, T::Profile profile)
{
    const T::Type* row = T::Find(id);
    return row != nullptr && (row->profile & profile) != 0;
}

// Tells whether some monitor type is sent with this cause. Control types are left out because
// their answers carry causes too and would tick boxes that are about process data.
bool AnyMonitorCause(unsigned cause, T::Profile profile)
{
    for (const T::Type* row = T::Begin(); row != T::End(); ++row)
        if ((row->profile & profile) != 0 && !row->control && T::Has(row->controlledSends, cause))
            return true;
    return false;
}

// Appends the heading and the rows for one direction, in table order. The heading and the row code
// below belong together: control rows have three cause columns and monitor rows two, and a change
// to one side alone breaks the Markdown table.
void TypeTable(std::string& out, T::Profile profile, bool control)
{
    if (control) {
        out += "| TI | Mnemonic | Meaning | Controlling station sends | Controlled station takes | Controlled station "
               "answers |\n|---:|---|---|---|---|---|\n";
    } else {
        out += "| TI | Mnemonic | Meaning | Controlled station sends | Controlling station takes |\n"
               "|---:|---|---|---|---|\n";
    }
    for (const T::Type* row = T::Begin(); row != T::End(); ++row) {
        // The profile is a bit mask, so a row that carries both bits appears in the 101 list and
        // in the 104 list.
        if ((row->profile & profile) == 0 || row->control != control)
            continue;
        out += "| " + std::to_string(row->id) + " | " + row->mnemonic + " | " + row->meaning + " | ";
        if (control)
            out += CauseText(row->controllingSends) + " | " + CauseText(row->controlledTakes) + " | " +
                   CauseText(row->controlledSends) + " |\n";
        else
            out += CauseText(row->controlledSends) + " | " + CauseText(row->controllingTakes) + " |\n";
    }
}

std::string IecList(bool is104)
{
    // The profile picks the table rows for every check below, while is104 picks the wording; both
    // come from the one argument and so cannot disagree.
    const T::Profile profile = is104 ? T::Only104 : T::Only101;
    const char* name = is104 ? "IEC 60870-5-104" : "IEC 60870-5-101";
    std::string out;
    out += std::string("# ") + name + " interoperability: kavex-gw\n\n";
    out += std::string("Printed by `kavex-interop ") + (is104 ? "104" : "101") +
           "` from the application layer's type table; a test fails when this file and the program differ.\n"
           "Causes of transmission are listed by number; a refused request is answered with its mirror, the P/N "
           "bit set and cause 44 (type), 45 (cause), 46 (common address) or 47 (object address).\n\n";

    // These two marks are fixed text and do not follow from the type table, so a change of the
    // supported roles has to be made here by hand.
    out += "## 1 System or device\n\n";
    out += std::string("- ") + Box(true) + " Controlled station definition (slave)\n";
    out += std::string("- ") + Box(true) + " Controlling station definition (master)\n\n";

    // Sections 2 to 4 differ between the standards, but both branches must print all three, so
    // that the numbering goes on with section 5.
    if (!is104) {
        out += "## 2 Network configuration\n\n";
        out += std::string("- ") + Box(true) + " Point-to-point\n";
        out += std::string("- ") + Box(true) + " Multipoint-partyline (unbalanced transmission)\n\n";
        out += "## 3 Physical layer\n\n";
        out += "Transmission speed, parity and flow control are those of the channel's serial line.\n\n";
        out += "## 4 Link layer\n\n";
        out += std::string("- ") + Box(true) + " Balanced transmission\n";
        out += std::string("- ") + Box(true) + " Unbalanced transmission (controlling and controlled station)\n";
        out += "- Address field of the link: 1 or 2 octets (the protocol's link address length)\n";
        out += "- Frame length: at most 255 octets; an ASDU sent is at most " +
               std::to_string(C101Data::kDefaultSendLimit) + " octets\n\n";
    } else {
        out += "## 2 Network configuration\n\nNot applicable: one TCP connection per controlling station.\n\n";
        out += "## 3 Physical layer\n\nNot applicable: TCP/IP over the channel's network interface.\n\n";
        // The length octet of an APCI counts neither itself nor the start octet, hence the 2 added
        // for the whole APDU: a length of 253 means 255 octets on the line.
        out += "## 4 Link layer\n\nThe APCI of the standard: I, S and U formats, sequence numbers modulo " +
               std::to_string(Iec::Apci::kSequenceModulo) + "; an APDU is at most " +
               std::to_string(Iec::Apci::kMaxLength + 2) + " octets, its ASDU at most " +
               std::to_string(Iec::Apci::kMaxAsdu) +
               ". At the gateway's orderly stop a controlled station sends no new I frame, only the answers it "
               "owes, and takes the centre's acknowledgements until the connection closes (about 1.5 s later); "
               "what the centre had not confirmed is sent again after the start.\n\n";
    }

    out += "## 5 Application layer\n\n";
    out += "Transmission mode for application data: mode 1 (least significant octet first).\n\n";
    // The limits come from the constants of the type table's namespace, so the printed ranges
    // follow a change there. The remarks in brackets give the fixed lengths of the 104 standard
    // beside the wider range offered.
    out += "| Field | Octets |\n|---|---|\n";
    out += "| Common address of ASDU | " + std::to_string(T::kCommonAddressLengthMin) + " or " +
           std::to_string(T::kCommonAddressLengthMax) + (is104 ? " (2 in the standard)" : "") + " |\n";
    out += "| Information object address | " + std::to_string(T::kObjectAddressLengthMin) + " to " +
           std::to_string(T::kObjectAddressLengthMax) + (is104 ? " (3 in the standard)" : "") + " |\n";
    // With 104 the cause field has one fixed length; with 101 it is a range, and the originator
    // address exists only where the second octet does.
    if (is104)
        out += "| Cause of transmission | " + std::to_string(T::kCauseLength104) +
               " (with originator address) |\n\n";
    else
        out += "| Cause of transmission | " + std::to_string(T::kCauseLengthMin) + " or " +
               std::to_string(T::kCauseLengthMax) + " (the second octet: originator address) |\n\n";

    out += "### Process information in monitor direction\n\n";
    TypeTable(out, profile, false);
    out += "\n### Process information and system information in control direction\n\n";
    TypeTable(out, profile, true);

    out += "\n## 6 Basic application functions\n\n";
    // Appends one ticked or empty list item to out, which it holds by reference. Most items below
    // take their mark from the type table, so the list changes with the table.
    const auto line = [&out](bool on, const std::string& text) { out += std::string("- ") + Box(on) + " " + text + "\n"; };
    line(Serves(70, profile), "Station initialization: end of initialization (M_EI_NA_1, cause 4)");
    line(AnyMonitorCause(1, profile), "Cyclic data transmission (cause 1)");
    line(Serves(102, profile), "Read procedure (C_RD_NA_1)");
    line(AnyMonitorCause(3, profile), "Spontaneous transmission (cause 3)");
    // The command alone is not enough: some monitor type must also be sent with cause 20, or an
    // interrogation would have nothing to answer with.
    line(Serves(100, profile) && AnyMonitorCause(20, profile), "Station interrogation (cause 20)");
    // The two leading blanks make this text part of the list item above in Markdown. It has the
    // same condition as that item, so the explanation does not stand under an empty box.
    if (Serves(100, profile) && AnyMonitorCause(20, profile))
        out += "  Events lost before the centre took them (a full event journal): the controlled station sends the "
               "present value of every object with cause 20, unasked (no confirmation, no termination), after the "
               "changes still waiting; a centre's station interrogation meanwhile takes it over.\n";
    std::string groups;
    // Causes 21 to 36 answer the interrogations of groups 1 to 16, so the group is the cause less
    // 20: causes 21, 22 and 36 give "1, 2, 16".
    for (unsigned cause = 21; cause <= 36; ++cause)
        if (AnyMonitorCause(cause, profile))
            groups += (groups.empty() ? "" : ", ") + std::to_string(cause - 20);
    // With no group found the box stays empty and the text ends after "Group interrogation", which
    // avoids printing an empty list.
    line(Serves(100, profile) && !groups.empty(),
         "Group interrogation" + (groups.empty() ? std::string() : ", groups " + groups + " (causes 20 + group)"));
    line(Serves(103, profile), "Clock synchronization (C_CS_NA_1)");
    // One of the three types is enough to tick the whole item; the wording is fixed and does not
    // narrow to the types found.
    line(Serves(45, profile) || Serves(46, profile) || Serves(48, profile),
         "Command transmission: direct and select-and-execute, single, double and regulating step commands, "
         "set-points");
    line(Serves(101, profile), "Transmission of integrated totals by counter interrogation (C_CI_NA_1)");
    // The single type 15 decides for all the M_IT types named in the text.
    line(Serves(15, profile),
         "Integrated totals sent spontaneously and with the station interrogation (M_IT types)");
    line(Serves(110, profile) || Serves(111, profile) || Serves(112, profile), "Parameter loading");
    line(Serves(113, profile), "Parameter activation");
    // 104 is the test command without a time tag and 107 the one with it. Either ticks the box,
    // and the printed name follows the standard being listed.
    line(Serves(104, profile) || Serves(107, profile),
         is104 ? "Test procedure (C_TS_TA_1)" : "Test procedure (C_TS_NA_1)");
    line(Serves(120, profile), "File transfer");
    line(AnyMonitorCause(2, profile), "Background scan (cause 2)");
    line(Serves(106, profile), "Acquisition of transmission delay (C_CD_NA_1)");

    if (is104) {
        // A default-constructed object supplies the defaults of k and w, so the table shows what a
        // link gets when nothing is configured.
        const SIecStackSettings setup;
        out += "\n## 7 Parameters of the link\n\n";
        out += "| Parameter | Default | Range | Note |\n|---|---|---|---|\n";
        // Two different sources meet in this row: the default column is the settings' initial
        // value, while the note names the constant that replaces a refused value.
        out += "| k | " + std::to_string(setup.k) + " | 1 to " + std::to_string(Iec::Apci::kMaxK) +
               " | I frames sent and not confirmed; a refused value becomes " + std::to_string(Iec::Apci::kDefaultK) +
               " |\n";
        out += "| w | " + std::to_string(setup.w) +
               " | 1 to k - 1 (1 with k = 1) | I frames received before an acknowledgement; a refused value "
               "becomes " +
               std::to_string(Iec::Apci::kDefaultW) + " |\n";
        out += "| t0 | - | - | the TCP connection is opened by the channel's port |\n";
        // t1 is the one time printed as a number. The rows for t2 and t3 are given as formulas of
        // T, so with T set to 20 s they mean 10 s and 20 s.
        out += "| t1 | T = " + std::to_string(Iec::Apci::kDefaultT) +
               " s | 1 to 255 s | wait for a confirmation; T is the protocol's remove time |\n";
        out += "| t2 | T / 2 | | latest acknowledgement of received I frames |\n";
        out += "| t3 | T | | idle time before a test frame |\n";
    }
    return out;
}

// Builds the list for the controlling station only; the 103 type table has a direction, causes and
// a note for each row but no profile.
std::string Iec103List()
{
    namespace P = Iec103Types;
    // Unlike CauseText this writes no ranges, so causes 8, 9 and 10 give "8, 9, 10". An empty set
    // gives an empty cell.
    const auto causeText = [](P::Causes causes) {
        if (causes == P::kAnyCause)
            return std::string("any");
        std::string text;
        for (unsigned c = 1; c < 64; ++c)
            if (P::Has(causes, c))
                text += (text.empty() ? "" : ", ") + std::to_string(c);
        return text;
    };
    // Direction and number must both match, because in this standard the same type number may be
    // used in both directions with a different content.
    const auto serves = [](bool control, uint8_t id) {
        for (const P::Type* row = P::Begin(); row != P::End(); ++row)
            if (row->control == control && row->id == id)
                return true;
        return false;
    };
    // Apart from the two address lengths this block is fixed prose, so its statements about
    // settings and scaling have to be kept in step by hand. In its address example the high octet
    // 0x94 is the information number 148 and the low octet 0xA0 the function type 160.
    std::string out = "# IEC 60870-5-103 interoperability: kavex-gw\n\n"
                      "Printed by `kavex-interop 103` from the controlling station's type table; a test fails when "
                      "this file and the program differ.\n\n"
                      "## 1 System or device\n\n"
                      "- [ ] Controlled station definition (protection equipment)\n"
                      "- [x] Controlling station definition (master)\n\n"
                      "## 2 Network configuration\n\n- [x] Point-to-point\n- [x] Multipoint (unbalanced "
                      "transmission, one device after the other)\n\n"
                      "## 3 Physical layer\n\nTransmission speed, parity and flow control are those of the channel's "
                      "serial line.\n\n"
                      "## 4 Link layer\n\nUnbalanced transmission of the FT1.2 frame format, the gateway polling as "
                      "primary station.\n\n"
                      "## 5 Application layer\n\nCommon address of ASDU: " +
                      std::to_string(P::kCommonAddressLengthMin) + " or " +
                      std::to_string(P::kCommonAddressLengthMax) +
                      " octets (1 in the standard; 255: every device): the device's `asdu-address-length`, whose "
                      "default (2) is IEC 60870-5-101's, so a 103 device of the standard is described with "
                      "`asdu-address-length = 1`. `kavex-setup check` warns of a polled 103 device described "
                      "with another length.\n\n"
                      "### Addressing in the plant\n\n"
                      "An object's `master-address` is its function type plus 256 times its information number "
                      "(FUN 160 INF 148: 160 + 256 x 148 = 38048, 0x94A0). The measurands of ASDU 3 and 9 share "
                      "one FUN and INF: `master-index` is a value's position among them (0 the first). A "
                      "measurand is a signed fraction of the relay's full scale (1.2 or 2.4 times the rated "
                      "value): its object needs a `scale`, and `scale = [0, max]` gives -max to max (`build` and "
                      "`check` refuse a 103 analog input without one).\n\n"
                      "### Monitor direction (taken from the device)\n\n"
                      "| TI | Meaning | Causes taken | Note |\n|---:|---|---|---|\n";
    // The table is walked twice, here for the rows taken from the device and below for those sent
    // to it; each pass keeps the table's order.
    for (const P::Type* row = P::Begin(); row != P::End(); ++row)
        if (!row->control)
            out += "| " + std::to_string(row->id) + " | " + row->meaning + " | " + causeText(row->causes) + " | " +
                   row->note + " |\n";
    out += "\n### Control direction (sent by the controlling station)\n\n"
           "| TI | Meaning | Cause sent | Note |\n|---:|---|---|---|\n";
    for (const P::Type* row = P::Begin(); row != P::End(); ++row)
        if (row->control)
            out += "| " + std::to_string(row->id) + " | " + row->meaning + " | " + causeText(row->causes) + " | " +
                   row->note + " |\n";
    out += "\n## 6 Basic application functions\n\n";
    out += std::string("- ") + Box(serves(true, P::kTiGeneralInterrogation)) + " General interrogation\n";
    out += std::string("- ") + Box(serves(true, P::kTiTimeSync)) + " Clock synchronization\n";
    out += std::string("- ") + Box(serves(true, P::kTiGeneralCommand)) + " General commands\n";
    // Either of the two measurand types ticks the box. They are looked up in the monitor
    // direction, since the device sends them.
    out += std::string("- ") + Box(serves(false, 3) || serves(false, 9)) + " Measurands\n";
    out += std::string("- ") + Box(serves(false, 23)) + " Disturbance data\n";
    // Looked up in the control direction, unlike the disturbance data above: generic services
    // start with a command of the controlling station.
    out += std::string("- ") + Box(serves(true, 21)) + " Generic services\n";
    // Fixed as not supported; no table row can tick this box.
    out += std::string("- ") + Box(false) + " Test mode, blocking of monitor direction\n";
    return out;
}

std::string Modbus()
{
    std::string out = "# Modbus function codes: kavex-gw\n\n"
                      "Printed by `kavex-interop modbus` from the Modbus master's function code table; a test fails "
                      "when this file and the program differ.\n\n"
                      "The gateway is a Modbus master (client) over RTU on serial lines and over TCP. An object's "
                      "address names its table by its first digit (five-digit addresses 0xxxx to 4xxxx, six-digit "
                      "ones 0xxxxx to 4xxxxx).\n\n"
                      "| Code | Function | Used for | Table | Elements per request | Answer |\n"
                      "|---:|---|---|---|---:|---|\n";
    // One line for each function code. A row with a negative table number belongs to no address
    // table and shows a dash; table 4 is printed as "4xxxx".
    for (const M::Row* row = M::Begin(); row != M::End(); ++row) {
        out += "| " + std::to_string(row->code) + " | " + row->name + " | " + row->use + " | " +
               (row->table >= 0 ? std::to_string(row->table) + "xxxx" : std::string("-")) + " | " +
               std::to_string(row->maxElements) + " | " +
               (row->answer == M::Answer::ByteCount ? "byte count and data" : "address and value echoed") + " |\n";
    }
    // 9 serves as a first digit that has no row, so the printed code is the one ReadCode falls
    // back to and not a number written down here a second time.
    out += "\nAddresses whose first digit has no row of its own are read as holding registers (code " +
           std::to_string(M::ReadCode(9)) + ").\n\n"
           "## Exception codes\n\nAn exception answer (function code + 128) is logged with its code; a refused "
           "read makes its objects invalid (IV).\n\n| Code | Exception |\n|---:|---|\n";
    // The exceptions have a table of their own; their codes are printed without the 128 that marks
    // the function code of such an answer.
    for (const M::ExceptionRow* row = M::ExceptionsBegin(); row != M::ExceptionsEnd(); ++row)
        out += "| " + std::to_string(row->code) + " | " + row->name + " |\n";
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    // A missing argument or a surplus one leaves a text that matches none of the names below and
    // so leads to the usage message.
    const char* which = argc == 2 ? argv[1] : "";
    std::string text;
    if (std::strcmp(which, "104") == 0)
        text = IecList(true);
    else if (std::strcmp(which, "101") == 0)
        text = IecList(false);
    else if (std::strcmp(which, "103") == 0)
        text = Iec103List();
    else if (std::strcmp(which, "modbus") == 0)
        text = Modbus();
    else {
        // The message goes to the error stream, so that it does not end up in a list being written
        // by redirection; status 2 tells a script that the call was wrong.
        std::fprintf(stderr, "usage: kavex-interop 104|101|103|modbus\n");
        return 2;
    }
    // The text is complete before the first byte is written, and it is written by its length
    // without a format string, so percent signs in the table texts would come out unchanged.
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
}
