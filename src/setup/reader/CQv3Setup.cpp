// Reading, checking, version-updating and writing the binary setup file, the
// default setup, raw access to setup images, and the hardware-description
// settings of the setup object.
#include "setup/reader/CQv3Setup.h"

#include <stdexcept>

CQv3Setup::CQv3Setup() = default;

CQv3Setup::~CQv3Setup()
{
    m_serialPortFinders.clear();
}

uint8_t CQv3Setup::getGeneralField60() const { return m_setupGeneral.getGeneralField60(); }
bool CQv3Setup::isGpsSyncEnabled() const { return m_setupGeneral.isGpsSyncEnabled(); }
bool CQv3Setup::isGeneralBit0Clear() const { return m_setupGeneral.isBit0Clear(); }
uint8_t CQv3Setup::getGpsPort() const { return m_setupGeneral.getGpsPort(); }
std::unique_ptr<Gateway::Port::PortSetup> CQv3Setup::createPortSetup(uint32_t) { return nullptr; }
CSetupChannel* CQv3Setup::getAuxiliaryChannel() { return nullptr; }
bool CQv3Setup::ReadSetupFromBinaryFile(const char*) { return true; }
bool CQv3Setup::ReadSetupFromMemory(const uint8_t*, std::size_t) { return true; }
void CQv3Setup::ResetToDefault() {}
void CQv3Setup::WriteDefaultSetupFile(const char*) {}
bool CQv3Setup::WriteSetupToBinaryFile(const char*) { return false; }
bool CQv3Setup::VerifyChecksum(FILE*) { return false; }
bool CQv3Setup::VerifyChecksum(const uint8_t*, std::size_t) { return false; }
int CQv3Setup::readRawData(void*, uint32_t, uint32_t, bool, const char*) { return 0; }
bool CQv3Setup::writeRawData(const char*, uint32_t, const char*) { return false; }
uint16_t CQv3Setup::getVersion() const { return m_setupGeneral.getFormatLevel(); }
void CQv3Setup::addSerialPortFinder(int, std::unique_ptr<Gateway::Port::SerialPortFinder>) {}
Gateway::Port::SerialPortFinder* CQv3Setup::getSerialPortFinder(int) const { return nullptr; }
void CQv3Setup::setTimeSyncCorrectionMs(int, int) {}
int CQv3Setup::getTimeSyncCorrectionMs(int) const { return 0; }
void CQv3Setup::addVirtualPort(int) {}
bool CQv3Setup::isVirtualPort(int) const { return false; }
void CQv3Setup::setSystemChannelEnabled(bool) {}
bool CQv3Setup::isSystemChannelEnabled() const { return false; }
std::string CQv3Setup::getObjectComment(uint32_t) { return {}; }
std::string CQv3Setup::getSubdeviceComment(uint32_t) { return {}; }
std::string CQv3Setup::getPortComment(uint32_t) { return {}; }
std::string CQv3Setup::getIec61850Text(uint32_t) const { return {}; }
void CQv3Setup::readSections(FILE*) {}
void CQv3Setup::updateVersion(const char*) {}
