/*
 * Takes copies of the records that requests point to, and reads and writes their fixed-size text
 * fields. The opcode number alone decides which record type is read at the address, so it must
 * match what the sender put there.
 */
#include "host_records.h"

#include <algorithm>
#include <cstring>

namespace {

template <typename Record>
RecordCopy Copy(int64_t a) {
    // Copies the bytes, so later changes to the sender's record do not show in the copy. Pointers
    // inside a record would still lead to the sender's memory.
    Record copy;
    std::memcpy(&copy, reinterpret_cast<const void*>(static_cast<intptr_t>(a)), sizeof copy);
    return copy;
}

}  // namespace

RecordCopy CopyRequestRecord(uint32_t number, int64_t a) {
    if (a == 0) {
        return {};
    }
    switch (number) {
        case OpMidiData:
            return Copy<MidiDataRecord>(a);
        case OpTrackName:
            return Copy<TrackTextRecord>(a);
        case OpPerformanceName:
        case OpBankName:
            return Copy<IndexTextRecord>(a);
        case OpSelectPerformance:
        case OpProgramCount:
        case OpUnloadPlugIn:
        case OpParameterCount:
        case OpSelectBank:
        case OpCurrentProgram:
        case OpPlugInVersion:
            return Copy<PairRecord>(a);
        case OpPlugInPresent:
        case OpPlugInInputName:
        case OpPlugInTitle:
            return Copy<PositionTextRecord>(a);
        case OpProgramName:
            return Copy<ProgramTextRecord>(a);
        case OpSelectProgram:
        case OpParameterUpdate:
            return Copy<TripleRecord>(a);
        case OpLoadPlugIn:
        case OpAvailablePlugIn:
            return Copy<PlugInEntryRecord>(a);
        case OpParameterInfo:
            return Copy<ParameterRecord>(a);
        case OpSetParameter:
            return Copy<ParameterValueRecord>(a);
        // The tempo is a bare double, not a struct.
        case OpTempo:
            return Copy<double>(a);
        case OpProductName:
        case OpProductDescription:
        case OpSerialNumber:
        case OpEngineName:
            return Copy<TextRecord>(a);
        case OpTrace:
            return Copy<TraceRecord>(a);
        case OpQueryFeature:
            return Copy<FeatureRecord>(a);
        default:
            // For an unlisted number the argument is not treated as an address.
            return {};
    }
}

std::string_view FieldText(const char (&field)[TextFieldSize]) {
    // A field with no zero byte counts as full length. The view points into the field and must not
    // outlive it.
    const void* zero = std::memchr(field, 0, TextFieldSize);
    return {field, zero != nullptr ? static_cast<std::size_t>(static_cast<const char*>(zero) - field)
                                   : std::size_t{TextFieldSize}};
}

void WriteFieldText(char (&field)[TextFieldSize], std::string_view text) {
    // Keeps one byte for the closing zero, cutting longer text; the rest is zeroed so that nothing
    // of an earlier text remains.
    std::size_t length = std::min<std::size_t>(text.size(), TextFieldSize - 1);
    std::memcpy(field, text.data(), length);
    std::memset(field + length, 0, TextFieldSize - length);
}
