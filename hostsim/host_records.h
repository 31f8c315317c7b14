// The host's view of the records the module sends: which record each opcode carries toward the host, and
// copies of them for the transcript.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <quorvantis/userexit.h>

using RecordCopy =
    std::variant<std::monostate, TextRecord, TrackTextRecord, PairRecord, TripleRecord, IndexTextRecord,
                 PositionTextRecord, FeatureRecord, ProgramTextRecord, ParameterValueRecord, ParameterRecord,
                 PlugInEntryRecord, TraceRecord, MidiDataRecord, double>;

// A copy of the record at `a` by the type opcode `number` carries toward the host; empty for opcodes
// without a record (or without a known one) and for a null `a`.
RecordCopy CopyRequestRecord(uint32_t number, int64_t a);

// A text field's contents up to its zero, never past the field.
std::string_view FieldText(const char (&field)[TextFieldSize]);

// Writes `text` into a field the way the module does: at most 255 characters, the rest zero.
void WriteFieldText(char (&field)[TextFieldSize], std::string_view text);
