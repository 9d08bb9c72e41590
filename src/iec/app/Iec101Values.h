#pragma once
// The value and quality conversions of the 101/104 application layer: core
// event fields to information elements and back, set-point scaling in both
// directions, command and confirmation octets and the causes that go with
// them. Pure functions: no state, no logging, no allocation. Every division
// by a range is guarded and every result that has to fit a 16-bit or 7-bit
// field saturates and reports an overflow instead of wrapping.
#include <cstdint>

namespace Iec101Values {

// ---- Causes of transmission (the whole octet, P/N bit included) ----
enum Cause : uint8_t {
    CausePeriodic = 1,
    CauseSpontaneous = 3,
    CauseInitialised = 4,
    CauseActivation = 6,
    CauseActivationCon = 7,
    CauseDeactivation = 8,
    CauseDeactivationCon = 9,
    CauseActivationTerm = 10,
    CauseStation = 20,
    CauseGroup16 = 36,
    CauseUnknownType = 44,
    CauseUnknownCause = 45,
    CauseUnknownCommonAddress = 46,
    CauseUnknownObjectAddress = 47,
    CauseNegativeCon = 0x47,  // 7 with P/N
    CauseNegativeDeactivationCon = 0x49, // 9 with P/N
    CauseNegativeTerm = 0x4A, // 10 with P/N
    CauseSetupWrite = 96,
};

// ---- Monitor direction, towards a control centre ----

// SIQ of a single point from the core's two-bit state (2 ON, 1 OFF, 3
// indeterminate, 0 intermediate), with IV and NT.
uint8_t SinglePointSiq(uint8_t state, bool invalid, bool notTopical);
// DIQ of a double point: the state as it is, with IV and NT.
uint8_t DoublePointDiq(uint8_t state, bool invalid, bool notTopical);
// QDS octet.
uint8_t Qds(bool overflow, bool invalid, bool notTopical);
// Status octet of an integrated total (sequence number 0).
uint8_t CounterStatus(bool invalid, bool carry, bool adjusted);
// The substituted (SB 0x20) and blocked (BL 0x10) bits of a SIQ, DIQ or QDS
// octet, the same in all three.
uint8_t SubstitutedBlocked(bool substituted, bool blocked);
inline bool IsSubstituted(uint32_t quality) { return (quality & 0x20) != 0; }
inline bool IsBlocked(uint32_t quality) { return (quality & 0x10) != 0; }
// The sequence number of an integrated total: bits 0-4 of its status octet,
// where it is sent and where it is read.
inline uint8_t CounterSequence(uint32_t status) { return static_cast<uint8_t>(status & 0x1F); }

// A measured value of the core as a short float: a normalised value is
// turned back into the range (min + v x (max - min)); without a range (max
// equal to min) it stays the fraction; sent without clamping. (NVA and VTI:
// IecScaling.)
float ToShortFloat(float value, bool normalised, float min, float max);

// ---- Monitor direction, from a device ----

// NVA as a fraction: /32768 below 0, /32767 otherwise.
float FromNormalised(int16_t nva);
// VTI as a fraction of the step range; step = transient bit.
float FromStepPosition(uint8_t vti, bool& step);
// ---- Set-points ----

// Set-point command to a device. value is limited in place the way it is
// sent, so the caller can answer the database with the limited value.
int16_t SetpointNormalised(float& value, bool normalised, float scaleMin, float scaleMax);
// Types 49 and 50: the world value (de-normalised with the scale when the
// command is normalised).
float SetpointWorld(float value, bool normalised, float scaleMin, float scaleMax);
// Type 49: the world value truncated toward zero, saturated to 16 bits.
int16_t SetpointScaled(float world);

// A set-point received (type 48, 49 or 50, raw element as read), with the
// link's raw range: the value for the database and its normalised flag.
float ReceivedSetpoint(uint8_t typeId, uint32_t raw, float min, float max, bool& normalised);

// Set-point confirmation: cause by response type (0 select OK, 1 select
// refused, 2 execute OK, 3 execute refused, 4 done, 5 failed; other values
// refused), qualifier octet 0x80 for select responses.
uint8_t SetpointResponseCause(uint32_t responseType);
uint8_t SetpointResponseQualifier(uint32_t responseType);
// The value element of a confirmation, in the form of the command it
// answers: a normalised response value of type 49 or 50 is turned back into
// the link's raw range min..max (the inverse of ReceivedSetpoint); type 48
// carries the fraction as NVA (a value that is not normalised is taken as a
// fraction and clamped); type 49 the integer, type 50 the float's bits.
uint32_t SetpointResponseElement(uint8_t typeId, float value, bool normalised, float min, float max);

// ---- Commands (single, double, regulating step) ----

// The command state a received command carries: single (45, 58) SCS + 1,
// double and step (46, 47, 59, 60) the two low bits; other types 0.
uint8_t CommandState(uint8_t typeId, uint8_t qualifierOctet);
inline bool CommandSelect(uint8_t qualifierOctet) { return (qualifierOctet & 0x80) != 0; }
// QU of a command octet, passed on only as 1, 2 or 3, else 0.
uint8_t CommandQualifier(uint8_t qualifierOctet);
// Confirmation octet of a command: SCO/DCO/RCO from the response state, QU
// (1 to 3 only) and S/E.
uint8_t ConfirmationOctet(uint8_t typeId, uint8_t state, uint8_t qu, bool select);
// Cause of a confirmation from the response flags.
uint8_t ConfirmationCause(bool select, bool negative, bool termination, bool activation);
// The command octet sent to a device: DCO for type 46, SCO otherwise, S/E for
// a select.
uint8_t CommandOctet(uint8_t typeId, uint8_t state, bool select);

// ---- Type identifications of events ----

uint8_t DigitalInputType(bool single, bool timeTagged, bool shortTimeTags);
// subType: 1 short float, 2 step position, otherwise normalised.
uint8_t AnalogInputType(uint32_t subType, bool timeTagged, bool shortTimeTags);
uint8_t CounterInputType(bool timeTagged, bool shortTimeTags);

// Minutes until a wake-up, rounded half away from zero.
int32_t WakeUpMinutes(int64_t seconds);

} // namespace Iec101Values
