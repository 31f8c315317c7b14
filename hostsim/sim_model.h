// The host model of the simulator: the host's state (CHostData) behind one lock, every request of the module
// answered from it, every order carried out on it with the notices a host sends, and the same changes made
// by the host's own user.
//
// Answers follow the text-field rule: a text is written with at most 255 characters and a zero. A record
// that is null, or that asks for something the host does not have, gets the empty answer (0, an empty text,
// a value of 0) and never a crash. The lock is held only while the state is read or changed, never while a
// notice goes out (the host sends them).
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host_data.h"
#include "host_model.h"

class CSimModel : public CHostModel {
  public:
    explicit CSimModel(CHostData data);

    int64_t Answer(const CHostRequest& request) override;

    // A copy of the whole state, for the host's own view and for tests.
    CHostData Snapshot() const;

    // Changes made by the host's user. Each answers null when it was made, with its notices in `notices`,
    // or why it was not, with the state untouched and no notice. Orders of the module do the same.
    // The user may set a parameter to any finite value; an order is kept within 0 to 1.
    const char* SetParameter(int32_t track, int32_t position, int32_t index, double value,
                             CNoticeBatch& notices);
    const char* SetTempo(double bpm, CNoticeBatch& notices);
    const char* SelectBank(int32_t track, int32_t bank, CNoticeBatch& notices);
    const char* SelectPerformance(int32_t track, int32_t performance, CNoticeBatch& notices);
    const char* SelectProgram(int32_t track, int32_t position, int32_t program, CNoticeBatch& notices);
    // Loads the known plug-in `key` at `position`, or at the first free position for -1 (the chain grows
    // when none is free). A plug-in already there is unloaded first; a position past the end grows the chain.
    const char* LoadPlugIn(int32_t track, std::string_view key, int32_t position, CNoticeBatch& notices);
    const char* UnloadPlugIn(int32_t track, int32_t position, CNoticeBatch& notices);
    // Replaces the chain of the track's current performance: one known plug-in key per position, "-" or ""
    // for an empty one.
    const char* SetChain(int32_t track, const std::vector<std::string>& keys, CNoticeBatch& notices);

  private:
    CHostTrack* Track(int32_t track);
    CHostPlugIn* PlugIn(int32_t track, int32_t position);
    CHostParameter* Parameter(int32_t track, int32_t position, int32_t index);
    const char* SetParameterLocked(int32_t track, int32_t position, int32_t index, double value,
                                   CNoticeBatch& notices);
    const char* SetTempoLocked(double bpm, CNoticeBatch& notices);
    const char* SelectBankLocked(int32_t track, int32_t bank, CNoticeBatch& notices);
    const char* SelectPerformanceLocked(int32_t track, int32_t performance, CNoticeBatch& notices);
    const char* SelectProgramLocked(int32_t track, int32_t position, int32_t program, CNoticeBatch& notices);
    const char* LoadPlugInLocked(int32_t track, const CHostPlugIn& plugIn, int32_t position,
                                 CNoticeBatch& notices);
    const char* UnloadPlugInLocked(int32_t track, int32_t position, CNoticeBatch& notices);
    int64_t AnswerLocked(const CHostRequest& request, CNoticeBatch& notices);
    // The steps of AnswerLocked: each answers the requests of its kind and nothing for any other.
    std::optional<int64_t> AnswerValueRequest(const CHostRequest& request);
    std::optional<int64_t> AnswerTrackRecord(const CHostRequest& request, CNoticeBatch& notices);
    std::optional<int64_t> AnswerPlugInRecord(const CHostRequest& request, CNoticeBatch& notices);
    std::optional<int64_t> AnswerParameterRecord(const CHostRequest& request, CNoticeBatch& notices);
    std::optional<int64_t> AnswerHostRecord(const CHostRequest& request, CNoticeBatch& notices);
    int64_t QueryFeature(const FeatureRecord& record);

    mutable std::mutex m_mutex;
    CHostData m_data;
};
