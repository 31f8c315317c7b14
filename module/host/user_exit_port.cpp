/*
 * Turns each typed operation into a call on the user exit. Arguments that do not fit one integer
 * are packed into a record on the stack, whose address is sent. The result comes back either as
 * the call's return value, cut to 32 bits, or in the fields of that same record. Texts are
 * converted to UTF-8 strings before the record goes out of scope. The port keeps no copy of what
 * it reads, so each read asks the user exit again.
 */
#include "host/user_exit_port.h"

#include "base/records.h"
#include "base/text_field.h"
#include "host/chai_user_exit.h"

namespace {

// The host's 64-bit answer; the protocol's values live in its low 32 bits.
int32_t Low(int64_t answer) {
    return static_cast<int32_t>(answer);
}

}  // namespace

int32_t CUserExitPort::HostVersion() const {
    return m_userExit.HostVersion();
}

// The reference is passed on without a copy; a caller that needs the text beyond the user exit's
// lifetime must copy it.
const std::string& CUserExitPort::HostProductName() const {
    return m_userExit.HostProductName();
}

const std::string& CUserExitPort::HostProductDescription() const {
    return m_userExit.HostProductDescription();
}

const std::string& CUserExitPort::HostSerialNumber() const {
    return m_userExit.HostSerialNumber();
}

// ---- The engine.

int32_t CUserExitPort::TrackCount() {
    return Low(m_userExit.TrackCount(FlagGet));
}

double CUserExitPort::Tempo() {
    // Stays 0.0 when the request is not answered, so callers must be ready for a tempo of zero.
    double bpm = 0.0;
    m_userExit.Tempo(&bpm, FlagGet);
    return bpm;
}

void CUserExitPort::SetTempo(double bpm) {
    // The address is that of the parameter, a local copy, so the caller's variable cannot change.
    m_userExit.Tempo(&bpm, FlagSet);
}

int32_t CUserExitPort::QueryFeature(int32_t track, int32_t position, const char* token) {
    // The record only carries the question; the result is the return value.
    CFeatureRecord feature(track, position, token);
    return Low(m_userExit.QueryFeature(&feature, FlagGet));
}

// ---- Tracks.

std::string CUserExitPort::TrackName(int32_t track) {
    // The record goes out with the track number and is read back for the name.
    CTrackTextRecord record(track);
    m_userExit.TrackName(&record, 0);
    return TextFieldToUtf8(record.name);
}

int32_t CUserExitPort::PerformanceCount(int32_t track) {
    return Low(m_userExit.PerformanceCount(track, 0));
}

std::string CUserExitPort::PerformanceName(int32_t track, int32_t performance) {
    CIndexTextRecord record(track, performance);
    m_userExit.PerformanceName(&record, 0);
    return TextFieldToUtf8(record.name);
}

int32_t CUserExitPort::CurrentPerformance(int32_t track) {
    return Low(m_userExit.CurrentPerformance(track, 0));
}

void CUserExitPort::SelectPerformance(int32_t track, int32_t performance) {
    // A host call takes a single argument, so two numbers have to travel in a record. Their order
    // matters: track first, then the item within it.
    CPairRecord order(track, performance);
    m_userExit.SelectPerformance(&order, FlagSet);
}

int32_t CUserExitPort::BankCount(int32_t track) {
    return Low(m_userExit.BankCount(track, 0));
}

int32_t CUserExitPort::CurrentBank(int32_t track) {
    return Low(m_userExit.CurrentBank(track, 0));
}

std::string CUserExitPort::BankName(int32_t track, int32_t bank) {
    CIndexTextRecord record(track, bank);
    m_userExit.BankName(&record, FlagGet);
    return TextFieldToUtf8(record.name);
}

void CUserExitPort::SelectBank(int32_t track, int32_t bank) {
    CPairRecord order(track, bank);
    m_userExit.SelectBank(&order, FlagSet);
}

int32_t CUserExitPort::PlugInCount(int32_t track) {
    return Low(m_userExit.PlugInCount(track, 0));
}

bool CUserExitPort::PlugInPresent(int32_t track, int32_t position) {
    CPositionTextRecord present(track, position);
    // Any nonzero low half counts as present; the record's text is not read.
    return Low(m_userExit.PlugInPresent(&present, 0)) != 0;
}

int32_t CUserExitPort::AvailablePlugInCount() {
    return Low(m_userExit.AvailablePlugInCount(0));
}

PlugInEntryRecord CUserExitPort::AvailablePlugIn(int32_t index) {
    CPlugInEntryRecord entry(index, -1);
    m_userExit.AvailablePlugIn(&entry, FlagGet);
    // The filled record is copied into the plain return type, so the caller holds nothing that
    // points to this local.
    return entry;
}

// Passes the caller's own record rather than a copy, so anything written to it during the call is
// visible to the caller afterwards.
void CUserExitPort::LoadPlugIn(PlugInEntryRecord& entry) {
    m_userExit.LoadPlugIn(&entry, FlagSet);
}

void CUserExitPort::UnloadPlugIn(int32_t track, int32_t position) {
    CPairRecord order(track, position);
    m_userExit.UnloadPlugIn(&order, FlagSet);
}

// ---- Plug-ins.

std::string CUserExitPort::PlugInInputName(int32_t track, int32_t position) {
    CPositionTextRecord record(track, position);
    m_userExit.PlugInInputName(&record, FlagGet);
    return TextFieldToUtf8(record.text);
}

std::string CUserExitPort::PlugInTitle(int32_t track, int32_t position) {
    CPositionTextRecord record(track, position);
    m_userExit.PlugInTitle(&record, FlagGet);
    return TextFieldToUtf8(record.text);
}

int32_t CUserExitPort::PlugInVersion(int32_t track, int32_t position) {
    CPairRecord plugIn(track, position);
    return Low(m_userExit.PlugInVersion(&plugIn, 0));
}

int32_t CUserExitPort::ProgramCount(int32_t track, int32_t position) {
    CPairRecord plugIn(track, position);
    return Low(m_userExit.ProgramCount(&plugIn, FlagGet));
}

int32_t CUserExitPort::CurrentProgram(int32_t track, int32_t position) {
    CPairRecord plugIn(track, position);
    return Low(m_userExit.CurrentProgram(&plugIn, FlagGet));
}

std::string CUserExitPort::ProgramName(int32_t track, int32_t position, int32_t program) {
    // A program needs three numbers to be found: the track, the plug-in's position on it and the
    // program's index.
    CProgramTextRecord record(track, position, program);
    m_userExit.ProgramName(&record, FlagGet);
    return TextFieldToUtf8(record.name);
}

void CUserExitPort::SelectProgram(int32_t track, int32_t position, int32_t program) {
    CTripleRecord order(track, position, program);
    m_userExit.SelectProgram(&order, FlagSet);
}

int32_t CUserExitPort::ParameterCount(int32_t track, int32_t position) {
    CPairRecord plugIn(track, position);
    return Low(m_userExit.ParameterCount(&plugIn, FlagGet));
}

ParameterRecord CUserExitPort::ParameterInfo(int32_t track, int32_t position, int32_t index) {
    // The three numbers select the parameter; the same record, with whatever the call filled in,
    // is the result.
    CParameterRecord record(track, position, index);
    m_userExit.ParameterInfo(&record, FlagGet);
    return record;
}

void CUserExitPort::SetParameter(int32_t track, int32_t position, int32_t index, double value) {
    // The value travels inside the record as a double, since the call's own argument is an integer
    // and would lose the fraction.
    CParameterValueRecord order(track, position, index, value);
    m_userExit.SetParameter(&order, FlagSet);
}
