// The host records with the constructors the module builds them by. Each adds nothing to the layout of the
// record it extends, so its address is passed to the host as that record. Text arguments follow the
// text-field rule (WriteTextField); a missing text gives an empty field, a missing id 16 zero bytes.
#pragma once

#include <cstring>

#include <quorvantis/userexit.h>

#include "base/text_field.h"

// The base is not zeroed beforehand; WriteTextField covers the whole field, text and zero fill, so
// no leftover memory remains in it.
struct CTextRecord : TextRecord {
    explicit CTextRecord(const char* text = nullptr) { WriteTextField(this->text, text); }
};

struct CTrackTextRecord : TrackTextRecord {
    // TrackTextRecord{} zeroes the base first, so a member the body does not assign still starts
    // at zero.
    explicit CTrackTextRecord(int32_t track, const char* name = nullptr) : TrackTextRecord{} {
        this->track = track;
        WriteTextField(this->name, name);
    }
};

struct CPairRecord : PairRecord {
    // The braces fill the base in the order of its members, so this depends on track being
    // declared before the second value.
    CPairRecord(int32_t track, int32_t second) : PairRecord{track, second} {}
};

struct CTripleRecord : TripleRecord {
    // Filled by position as in CPairRecord: reordering the base's members would silently swap the
    // numbers, since all three arguments have the same type.
    CTripleRecord(int32_t track, int32_t position, int32_t third) : TripleRecord{track, position, third} {}
};

struct CIndexTextRecord : IndexTextRecord {
    CIndexTextRecord(int32_t track, int32_t index, const char* name = nullptr) {
        // The parameters hide the members of the same name; without this-> the line would assign
        // the parameter to itself and leave the member unset.
        this->track = track;
        this->index = index;
        WriteTextField(this->name, name);
    }
};

struct CPositionTextRecord : PositionTextRecord {
    CPositionTextRecord(int32_t track, int32_t position, const char* text = nullptr) {
        this->track = track;
        this->position = position;
        WriteTextField(this->text, text);
    }
};

// For a feature of the track itself rather than of a plug-in, position is -1, as in
// CHostPort::QueryFeature.
struct CFeatureRecord : FeatureRecord {
    CFeatureRecord(int32_t track, int32_t position, const char* token = nullptr) {
        this->track = track;
        this->position = position;
        WriteTextField(this->token, token);
    }
};

struct CProgramTextRecord : ProgramTextRecord {
    CProgramTextRecord(int32_t track, int32_t position, int32_t program, const char* name = nullptr) {
        this->track = track;
        this->position = position;
        this->program = program;
        WriteTextField(this->name, name);
    }
};

// The literal 0 takes the fourth place so that value reaches the fifth member; dropping it would
// put value into the fourth.
struct CParameterValueRecord : ParameterValueRecord {
    CParameterValueRecord(int32_t track, int32_t position, int32_t index, double value)
        : ParameterValueRecord{track, position, index, 0, value} {}
};

struct CParameterRecord : ParameterRecord {
    CParameterRecord(int32_t track, int32_t position, int32_t index, double value = 0.0,
                     const char* name = nullptr, const char* label = nullptr, const char* display = nullptr) {
        this->track = track;
        this->position = position;
        this->index = index;
        // Set by hand because the base is not zeroed here; otherwise the host would receive
        // whatever bytes the memory held before.
        this->padding = 0;
        this->value = value;
        WriteTextField(this->name, name);
        WriteTextField(this->label, label);
        WriteTextField(this->display, display);
    }
};

// The meaning of first and second depends on the request: list index and -1 when asking for an
// available plug-in, track and position when loading one.
struct CPlugInEntryRecord : PlugInEntryRecord {
    CPlugInEntryRecord(int32_t first, int32_t second, const char* key = nullptr, const PlugInId* id = nullptr,
                       const char* name = nullptr) {
        this->first = first;
        this->second = second;
        WriteTextField(this->key, key);
        if (id != nullptr) {
            // Copies the id into the record, so the caller's id need not outlive the constructor.
            this->id = *id;
        } else {
            std::memset(&this->id, 0, sizeof this->id);
        }
        WriteTextField(this->name, name);
    }
};

// Takes mask and text as they are: the kTraceDelivered bit and the "UE: " prefix are added by
// TraceMessage, not here.
struct CTraceRecord : TraceRecord {
    CTraceRecord(uint32_t mask, const char* text) {
        this->mask = mask;
        WriteTextField(this->text, text);
    }
};

// Keeps the pointer and not a copy of the bytes, so the buffer behind data must stay valid for as
// long as the record is used.
struct CMidiDataRecord : MidiDataRecord {
    CMidiDataRecord(int32_t tag, const uint8_t* data, int32_t length)
        : MidiDataRecord{tag, 0, data, length, 0} {}
};

// Stops the build when a data member or virtual function added to one of these types makes it
// larger than the host's record.
static_assert(sizeof(CTextRecord) == sizeof(TextRecord) &&
              sizeof(CTrackTextRecord) == sizeof(TrackTextRecord) &&
              sizeof(CPairRecord) == sizeof(PairRecord) && sizeof(CTripleRecord) == sizeof(TripleRecord) &&
              sizeof(CIndexTextRecord) == sizeof(IndexTextRecord) &&
              sizeof(CPositionTextRecord) == sizeof(PositionTextRecord) &&
              sizeof(CFeatureRecord) == sizeof(FeatureRecord) &&
              sizeof(CProgramTextRecord) == sizeof(ProgramTextRecord) &&
              sizeof(CParameterValueRecord) == sizeof(ParameterValueRecord) &&
              sizeof(CParameterRecord) == sizeof(ParameterRecord) &&
              sizeof(CPlugInEntryRecord) == sizeof(PlugInEntryRecord) &&
              sizeof(CTraceRecord) == sizeof(TraceRecord) &&
              sizeof(CMidiDataRecord) == sizeof(MidiDataRecord));
