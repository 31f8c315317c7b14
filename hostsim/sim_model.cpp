/*
 * Answers the module's requests from the host data and makes the changes asked for by the module
 * or by the host's user. A request is offered to one group of opcodes after another until a group
 * answers it. The public methods take the mutex and pass on to the Locked ones, which expect it
 * held, so both sides share the same checks. A change that succeeds answers null and adds notices
 * to the caller's batch; a refused one answers the reason and leaves data and batch as they were.
 * Sending the notices is the caller's work, after the lock is released.
 */
#include "sim_model.h"

#include <cmath>
#include <cstring>
#include <optional>

#include "host_records.h"
#include "parameter_display.h"

namespace {

// The bounds check for indexes that come from the module. A negative index is turned away before
// the cast, which would make it a huge unsigned number. With 3 items, index 2 gives the last one,
// while 3 and -1 give null. The pointer holds only until the vector changes its size.
template <typename T>
T* At(std::vector<T>& items, int64_t index) {
    return index >= 0 && static_cast<uint64_t>(index) < items.size() ? &items[static_cast<std::size_t>(index)]
                                                                     : nullptr;
}

template <typename T>
int32_t CountOf(const std::vector<T>& items) {
    return static_cast<int32_t>(items.size());
}

// Answers a pointer so that a feature stored with the value 0 can be told from one that is not
// there.
const int64_t* FindFeature(const CFeatureMap& features, std::string_view token) {
    auto found = features.find(token);
    return found != features.end() ? &found->second : nullptr;
}

// The text answer of a request: the host's text, shortened to a field, and 1; or an empty text and 0.
int64_t WriteText(char (&field)[TextFieldSize], const std::string* text) {
    if (text == nullptr) {
        field[0] = '\0';
        return 0;
    }
    // One place is kept for the closing zero: in a field of 256, a text of 300 characters keeps
    // its first 255.
    std::size_t length = std::min<std::size_t>(text->size(), TextFieldSize - 1);
    std::memcpy(field, text->data(), length);
    field[length] = '\0';
    return 1;
}

}  // namespace

CSimModel::CSimModel(CHostData data) : m_data(std::move(data)) {}

// The copy is made under the lock, so the caller gets one consistent state that later changes
// don't touch.
CHostData CSimModel::Snapshot() const {
    std::lock_guard lock(m_mutex);
    return m_data;
}

// This and the two lookups below take no lock. The caller holds m_mutex and must not keep the
// pointer after releasing it, since a change may move or remove what it points at.
CHostTrack* CSimModel::Track(int32_t track) {
    return At(m_data.tracks, track);
}

// Null stands for three cases: no such track, a position outside the chain, and a position inside
// it whose slot is empty.
CHostPlugIn* CSimModel::PlugIn(int32_t track, int32_t position) {
    CHostTrack* t = Track(track);
    if (t == nullptr) {
        return nullptr;
    }
    std::optional<CHostPlugIn>* slot = At(t->Chain(), position);
    return slot != nullptr && slot->has_value() ? &**slot : nullptr;
}

CHostParameter* CSimModel::Parameter(int32_t track, int32_t position, int32_t index) {
    CHostPlugIn* plugIn = PlugIn(track, position);
    return plugIn != nullptr ? At(plugIn->parameters, index) : nullptr;
}

int64_t CSimModel::Answer(const CHostRequest& request) {
    // A request that comes without a batch is still carried out; its notices land here and are
    // dropped.
    CNoticeBatch unused;
    CNoticeBatch& notices = request.notices != nullptr ? *request.notices : unused;
    std::lock_guard lock(m_mutex);
    return AnswerLocked(request, notices);
}

// One request, in named steps: those whose argument is a value, then those that carry a record, by subject.
int64_t CSimModel::AnswerLocked(const CHostRequest& request, CNoticeBatch& notices) {
    // An empty optional means that the opcode belongs to another group, while a 0 is a real answer
    // and ends the search. This group goes first because its argument may rightly be 0, such as
    // track 0, which the test below would take for a missing record.
    if (std::optional<int64_t> answer = AnswerValueRequest(request)) {
        return *answer;
    }
    // The rest carry a record; a host error when it is missing, answered with nothing.
    if (request.a == 0) {
        return 0;
    }
    // No opcode is handled by two of these steps, so their order doesn't affect the answer. An
    // opcode that none of them knows answers 0.
    for (auto step : {&CSimModel::AnswerTrackRecord, &CSimModel::AnswerPlugInRecord,
                      &CSimModel::AnswerParameterRecord, &CSimModel::AnswerHostRecord}) {
        if (std::optional<int64_t> answer = (this->*step)(request, notices)) {
            return *answer;
        }
    }
    return 0;
}

// Requests whose argument is an integer or nothing.
std::optional<int64_t> CSimModel::AnswerValueRequest(const CHostRequest& request) {
    const int32_t number = static_cast<int32_t>(request.Number());
    switch (number) {
        case OpVersion:
            return m_data.version;
        case OpTrackCount:
            return CountOf(m_data.tracks);
        case OpPerformanceCount: {
            CHostTrack* t = Track(request.Integer());
            return t != nullptr ? CountOf(t->performances) : 0;
        }
        case OpCurrentPerformance: {
            CHostTrack* t = Track(request.Integer());
            // A track without performances answers 0, the same as one whose first performance is
            // current; OpPerformanceCount tells the two apart.
            return t != nullptr && !t->performances.empty() ? t->currentPerformance : 0;
        }
        case OpPlugInCount: {
            CHostTrack* t = Track(request.Integer());
            // This is the length of the chain with its empty slots, not the number of plug-ins
            // loaded. A chain of a plug-in, an empty slot and another plug-in answers 3.
            return t != nullptr ? CountOf(t->Chain()) : 0;
        }
        case OpBankCount: {
            CHostTrack* t = Track(request.Integer());
            return t != nullptr ? CountOf(t->banks) : 0;
        }
        case OpCurrentBank: {
            CHostTrack* t = Track(request.Integer());
            return t != nullptr && !t->banks.empty() ? t->currentBank : 0;
        }
        case OpAvailablePlugInCount:
            return m_data.LoadableCount();
        default:
            return std::nullopt;
    }
}

// Track records: names, performances and banks.
std::optional<int64_t> CSimModel::AnswerTrackRecord(const CHostRequest& request, CNoticeBatch& notices) {
    const int32_t number = static_cast<int32_t>(request.Number());
    switch (number) {
        case OpTrackName: {
            auto* r = request.As<TrackTextRecord>();
            CHostTrack* t = Track(r->track);
            return WriteText(r->name, t != nullptr ? &t->name : nullptr);
        }
        case OpPerformanceName: {
            auto* r = request.As<IndexTextRecord>();
            CHostTrack* t = Track(r->track);
            CHostPerformance* p = t != nullptr ? At(t->performances, r->index) : nullptr;
            return WriteText(r->name, p != nullptr ? &p->name : nullptr);
        }
        case OpBankName: {
            auto* r = request.As<IndexTextRecord>();
            CHostTrack* t = Track(r->track);
            std::string* bank = t != nullptr ? At(t->banks, r->index) : nullptr;
            return WriteText(r->name, bank);
        }
        case OpSelectPerformance: {
            auto* r = request.As<PairRecord>();
            // The Locked changes answer null for success, so null becomes 1 for the module and a
            // reason becomes 0. The reason itself goes no further.
            return SelectPerformanceLocked(r->track, r->second, notices) == nullptr ? 1 : 0;
        }
        case OpSelectBank: {
            auto* r = request.As<PairRecord>();
            return SelectBankLocked(r->track, r->second, notices) == nullptr ? 1 : 0;
        }
        default:
            return std::nullopt;
    }
}

// Plug-in records: presence, texts, programs, load and unload.
std::optional<int64_t> CSimModel::AnswerPlugInRecord(const CHostRequest& request, CNoticeBatch& notices) {
    const int32_t number = static_cast<int32_t>(request.Number());
    switch (number) {
        case OpPlugInPresent: {
            auto* r = request.As<PositionTextRecord>();
            CHostPlugIn* plugIn = PlugIn(r->track, r->position);
            // The answer of 1 or 0 tells whether the slot is filled; the text written is the same
            // title that OpPlugInTitle gives.
            return WriteText(r->text, plugIn != nullptr ? &plugIn->title : nullptr);
        }
        case OpPlugInInputName:
        case OpPlugInTitle: {
            auto* r = request.As<PositionTextRecord>();
            CHostPlugIn* plugIn = PlugIn(r->track, r->position);
            const std::string* text = nullptr;
            if (plugIn != nullptr) {
                text = number == OpPlugInTitle ? &plugIn->title : &plugIn->inputName;
            }
            return WriteText(r->text, text);
        }
        case OpProgramCount: {
            auto* r = request.As<PairRecord>();
            CHostPlugIn* plugIn = PlugIn(r->track, r->second);
            return plugIn != nullptr ? CountOf(plugIn->programs) : 0;
        }
        case OpCurrentProgram: {
            auto* r = request.As<PairRecord>();
            CHostPlugIn* plugIn = PlugIn(r->track, r->second);
            return plugIn != nullptr && !plugIn->programs.empty() ? plugIn->currentProgram : 0;
        }
        case OpPlugInVersion: {
            auto* r = request.As<PairRecord>();
            CHostPlugIn* plugIn = PlugIn(r->track, r->second);
            return plugIn != nullptr ? plugIn->version : 0;
        }
        case OpProgramName: {
            auto* r = request.As<ProgramTextRecord>();
            CHostPlugIn* plugIn = PlugIn(r->track, r->position);
            return WriteText(r->name, plugIn != nullptr ? At(plugIn->programs, r->program) : nullptr);
        }
        case OpSelectProgram: {
            auto* r = request.As<TripleRecord>();
            return SelectProgramLocked(r->track, r->position, r->third, notices) == nullptr ? 1 : 0;
        }
        case OpUnloadPlugIn: {
            auto* r = request.As<PairRecord>();
            return UnloadPlugInLocked(r->track, r->second, notices) == nullptr ? 1 : 0;
        }
        case OpLoadPlugIn: {
            auto* r = request.As<PlugInEntryRecord>();
            // The key names the plug-in; an id the module passes on from the list finds it as well.
            const CHostPlugIn* plugIn = m_data.FindPlugIn(FieldText(r->key));
            // The id is tried only after the key has found nothing, so the key wins when the two
            // disagree. An id of 0 counts as not given.
            if (plugIn == nullptr && r->id.number != 0) {
                plugIn = m_data.FindPlugIn(r->id.number);
            }
            if (plugIn == nullptr) {
                return 0;
            }
            // Here `first` is the track and `second` the position, where -1 asks for the first
            // free slot. OpAvailablePlugIn uses the same record with `first` as an index into the
            // list.
            return LoadPlugInLocked(r->first, *plugIn, r->second, notices) == nullptr ? 1 : 0;
        }
        default:
            return std::nullopt;
    }
}

// Parameter records.
std::optional<int64_t> CSimModel::AnswerParameterRecord(const CHostRequest& request, CNoticeBatch& notices) {
    const int32_t number = static_cast<int32_t>(request.Number());
    switch (number) {
        case OpParameterCount: {
            auto* r = request.As<PairRecord>();
            CHostPlugIn* plugIn = PlugIn(r->track, r->second);
            return plugIn != nullptr ? CountOf(plugIn->parameters) : 0;
        }
        case OpParameterInfo: {
            auto* r = request.As<ParameterRecord>();
            CHostParameter* parameter = Parameter(r->track, r->position, r->index);
            if (parameter == nullptr) {
                // The fields are cleared so that a module that ignores the answer doesn't read
                // what was in the record before.
                r->value = 0.0;
                r->name[0] = r->label[0] = r->display[0] = '\0';
                return 0;
            }
            r->value = parameter->value;
            WriteText(r->name, &parameter->name);
            std::string_view label = FormatParameter(*parameter, r->display);
            // The label comes as a view, which need not end in a zero, so it is copied by length
            // and closed here.
            std::size_t length = std::min<std::size_t>(label.size(), TextFieldSize - 1);
            std::memcpy(r->label, label.data(), length);
            r->label[length] = '\0';
            return 1;
        }
        case OpSetParameter: {
            auto* r = request.As<ParameterValueRecord>();
            // NaN has to be refused before the clamp, which would let it through because its
            // comparisons are all false. Other values are pulled into range: 1.5 is stored as 1,
            // -0.2 as 0, and an infinity as the nearer end.
            if (std::isnan(r->value)) {
                return 0;
            }
            double value = std::clamp(r->value, 0.0, 1.0);
            return SetParameterLocked(r->track, r->position, r->index, value, notices) == nullptr ? 1 : 0;
        }
        default:
            return std::nullopt;
    }
}

// The host's own records: tempo, texts, features and the list of loadable plug-ins.
std::optional<int64_t> CSimModel::AnswerHostRecord(const CHostRequest& request, CNoticeBatch& notices) {
    const int32_t number = static_cast<int32_t>(request.Number());
    switch (number) {
        case OpTempo: {
            auto* bpm = request.As<double>();
            // One opcode both reads and sets the tempo. The flag is tested on the full opcode,
            // since the number used in the switch doesn't distinguish the two.
            if ((request.opcode & FlagSet) == 0) {
                *bpm = m_data.tempo;
                return 1;
            }
            if (std::isnan(*bpm)) {
                return 0;
            }
            // An order from the module is clamped, so 1200 becomes the upper limit, while SetTempo
            // refuses the same value from the host's user.
            return SetTempoLocked(std::clamp(*bpm, kMinTempo, kMaxTempo), notices) == nullptr ? 1 : 0;
        }
        case OpProductName:
            return WriteText(request.As<TextRecord>()->text, &m_data.productName);
        case OpProductDescription:
            return WriteText(request.As<TextRecord>()->text, &m_data.productDescription);
        case OpSerialNumber:
            return WriteText(request.As<TextRecord>()->text, &m_data.serialNumber);
        case OpEngineName:
            return WriteText(request.As<TextRecord>()->text, &m_data.engineName);
        case OpQueryFeature:
            return QueryFeature(*request.As<FeatureRecord>());
        case OpAvailablePlugIn: {
            auto* r = request.As<PlugInEntryRecord>();
            const CHostPlugIn* plugIn = m_data.Loadable(r->first);
            if (plugIn == nullptr) {
                r->key[0] = r->name[0] = '\0';
                // The whole id is zeroed, its fixed bytes included, so the number left behind is
                // one that OpLoadPlugIn takes as not given.
                std::memset(&r->id, 0, sizeof r->id);
                return 0;
            }
            WriteText(r->key, &plugIn->key);
            WriteText(r->name, &plugIn->name);
            r->id.number = plugIn->id;
            // The number alone tells one plug-in from another; these bytes are the same for each
            // entry.
            std::memcpy(r->id.fixed, PlugInIdFixedBytes, sizeof r->id.fixed);
            return 1;
        }
        default:
            return std::nullopt;
    }
}

// Looks first in the features of the track (position -1) or of the plug-in, then in the host's
// own. If a plug-in lacks a token that the host has with 1, the answer is 1; if the plug-in has it
// with 0, the answer is 0 and the host isn't asked. A plug-in's query never looks at its track's
// features.
int64_t CSimModel::QueryFeature(const FeatureRecord& record) {
    std::string_view token = FieldText(record.token);
    CHostTrack* track = Track(record.track);
    // The track must exist even for a token that only the host's features hold. An empty slot
    // likewise answers 0 below without falling back to the host.
    if (track == nullptr || record.position < -1) {
        return 0;
    }
    const int64_t* answer = nullptr;
    if (record.position == -1) {
        answer = FindFeature(track->features, token);
    } else {
        CHostPlugIn* plugIn = PlugIn(record.track, record.position);
        if (plugIn == nullptr) {
            return 0;
        }
        answer = FindFeature(plugIn->features, token);
    }
    if (answer == nullptr) {
        answer = FindFeature(m_data.features, token);
    }
    return answer != nullptr ? *answer : 0;
}

// ---- changes --------------------------------------------------------------------------------------------

const char* CSimModel::SetParameter(int32_t track, int32_t position, int32_t index, double value,
                                    CNoticeBatch& notices) {
    if (!std::isfinite(value)) {
        return "the value is not a finite number";
    }
    std::lock_guard lock(m_mutex);
    return SetParameterLocked(track, position, index, value, notices);
}

const char* CSimModel::SetParameterLocked(int32_t track, int32_t position, int32_t index, double value,
                                          CNoticeBatch& notices) {
    // A missing track and an empty position both give null here; the track is looked up again only
    // to choose the message.
    if (PlugIn(track, position) == nullptr) {
        return Track(track) == nullptr ? "no such track" : "no plug-in at that position";
    }
    CHostParameter* parameter = Parameter(track, position, index);
    if (parameter == nullptr) {
        return "no such parameter";
    }
    parameter->value = value;
    // The notice carries the three indexes but not the value, which the module can read with
    // OpParameterInfo. It is added even when the value stays the same.
    notices.Add(CHostNotice::ParameterUpdate(track, position, index));
    return nullptr;
}

const char* CSimModel::SetTempo(double bpm, CNoticeBatch& notices) {
    // Written as a negated range test so that NaN, which fails both comparisons, is refused as
    // well.
    if (!(bpm >= kMinTempo && bpm <= kMaxTempo)) {
        return "the tempo is outside 0.1 to 999 BPM";
    }
    std::lock_guard lock(m_mutex);
    return SetTempoLocked(bpm, notices);
}

const char* CSimModel::SetTempoLocked(double bpm, CNoticeBatch& notices) {
    m_data.tempo = bpm;
    notices.Add(CHostNotice::Tempo(bpm));
    return nullptr;
}

const char* CSimModel::SelectBank(int32_t track, int32_t bank, CNoticeBatch& notices) {
    std::lock_guard lock(m_mutex);
    return SelectBankLocked(track, bank, notices);
}

const char* CSimModel::SelectBankLocked(int32_t track, int32_t bank, CNoticeBatch& notices) {
    CHostTrack* t = Track(track);
    if (t == nullptr) {
        return "no such track";
    }
    // Used only as a range check; it also refuses every index when the track has no banks.
    if (At(t->banks, bank) == nullptr) {
        return "no such bank";
    }
    t->currentBank = bank;
    // Only the track is named. The new index is what a request for OpCurrentBank answers, so it
    // has to be stored before the notice goes out.
    notices.Add(CHostNotice::Track(OpCurrentBank, track));
    return nullptr;
}

const char* CSimModel::SelectPerformance(int32_t track, int32_t performance, CNoticeBatch& notices) {
    std::lock_guard lock(m_mutex);
    return SelectPerformanceLocked(track, performance, notices);
}

const char* CSimModel::SelectPerformanceLocked(int32_t track, int32_t performance, CNoticeBatch& notices) {
    CHostTrack* t = Track(track);
    if (t == nullptr) {
        return "no such track";
    }
    if (At(t->performances, performance) == nullptr) {
        return "no such performance";
    }
    // The switch begins (the module drops the track's plug-ins), the chain becomes the performance's, and
    // the switch completes.
    t->currentPerformance = performance;
    // The order of these two notices tells the module where the switch begins and ends. Selecting
    // the performance that is already current sends both again.
    notices.Add(CHostNotice::Pair(OpSelectPerformance, track, performance));
    notices.Add(CHostNotice::Track(OpCurrentPerformance, track));
    return nullptr;
}

const char* CSimModel::SelectProgram(int32_t track, int32_t position, int32_t program,
                                     CNoticeBatch& notices) {
    std::lock_guard lock(m_mutex);
    return SelectProgramLocked(track, position, program, notices);
}

const char* CSimModel::SelectProgramLocked(int32_t track, int32_t position, int32_t program,
                                           CNoticeBatch& notices) {
    CHostPlugIn* plugIn = PlugIn(track, position);
    if (plugIn == nullptr) {
        return Track(track) == nullptr ? "no such track" : "no plug-in at that position";
    }
    if (At(plugIn->programs, program) == nullptr) {
        return "no such program";
    }
    plugIn->currentProgram = program;
    // The notice gives track and position without the program, which the module can ask for with
    // OpCurrentProgram.
    notices.Add(CHostNotice::Pair(OpCurrentProgram, track, position));
    return nullptr;
}

const char* CSimModel::LoadPlugIn(int32_t track, std::string_view key, int32_t position,
                                  CNoticeBatch& notices) {
    // Taken before the search because the entry found is used by reference until the load is done.
    std::lock_guard lock(m_mutex);
    const CHostPlugIn* plugIn = m_data.FindPlugIn(key);
    if (plugIn == nullptr) {
        return "no plug-in of that key";
    }
    return LoadPlugInLocked(track, *plugIn, position, notices);
}

const char* CSimModel::LoadPlugInLocked(int32_t track, const CHostPlugIn& plugIn, int32_t position,
                                        CNoticeBatch& notices) {
    CHostTrack* t = Track(track);
    if (t == nullptr) {
        return "no such track";
    }
    CPlugInChain& chain = t->Chain();
    // -1 takes the first empty slot, or the place after the last one. With slots filled, empty,
    // filled it becomes 1; with three filled slots it becomes 3.
    if (position == -1) {
        position = CountOf(chain);
        for (int32_t p = 0; p < CountOf(chain); ++p) {
            if (!chain[static_cast<std::size_t>(p)].has_value()) {
                position = p;
                break;
            }
        }
    }
    // Checked after -1 is resolved, so a full chain, for which it becomes kMaxChainLength, is
    // refused here too, and before the resize, so the chain can't grow past the limit.
    if (position < 0 || position >= kMaxChainLength) {
        return "no such position";
    }
    if (position >= CountOf(chain)) {
        // Loading at position 5 into a chain of 3 makes it 6 long and leaves 3 and 4 empty. The
        // slot reference is taken afterwards because resizing may move the slots.
        chain.resize(static_cast<std::size_t>(position) + 1);
    }
    std::optional<CHostPlugIn>& slot = chain[static_cast<std::size_t>(position)];
    // A plug-in that is replaced is reported as unloaded before the new one is reported as loaded
    // at the same position.
    if (slot.has_value()) {
        notices.Add(CHostNotice::Pair(OpUnloadPlugIn, track, position));
    }
    // The slot gets its own copy, so later changes to its parameters or program don't reach the
    // entry it was loaded from.
    slot = plugIn;
    notices.Add(CHostNotice::Pair(OpLoadPlugIn, track, position));
    return nullptr;
}

const char* CSimModel::UnloadPlugIn(int32_t track, int32_t position, CNoticeBatch& notices) {
    std::lock_guard lock(m_mutex);
    return UnloadPlugInLocked(track, position, notices);
}

const char* CSimModel::UnloadPlugInLocked(int32_t track, int32_t position, CNoticeBatch& notices) {
    CHostTrack* t = Track(track);
    if (t == nullptr) {
        return "no such track";
    }
    std::optional<CHostPlugIn>* slot = At(t->Chain(), position);
    if (slot == nullptr || !slot->has_value()) {
        return "no plug-in at that position";
    }
    // The slot is emptied, not erased, so the plug-ins behind it keep their positions. Unloading
    // position 1 of three leaves the third at 2 and the count at 3.
    slot->reset();
    notices.Add(CHostNotice::Pair(OpUnloadPlugIn, track, position));
    return nullptr;
}

const char* CSimModel::SetChain(int32_t track, const std::vector<std::string>& keys, CNoticeBatch& notices) {
    std::lock_guard lock(m_mutex);
    CHostTrack* t = Track(track);
    if (t == nullptr) {
        return "no such track";
    }
    if (CountOf(keys) > kMaxChainLength) {
        return "the chain is too long";
    }
    // The new chain is built aside and moved in only when every key has been found, so an unknown
    // key leaves the old chain whole.
    CPlugInChain chain;
    for (const std::string& key : keys) {
        // An empty key or "-" stands for an empty slot: a key, "-" and another key give three
        // slots with the middle one free.
        if (key.empty() || key == "-") {
            chain.emplace_back();
            continue;
        }
        const CHostPlugIn* plugIn = m_data.FindPlugIn(key);
        if (plugIn == nullptr) {
            return "no plug-in of that key";
        }
        chain.emplace_back(*plugIn);
    }
    t->Chain() = std::move(chain);
    // One notice covers the whole replacement; no load or unload is reported for the single
    // positions.
    notices.Add(CHostNotice::Track(OpPlugInCount, track));
    return nullptr;
}
