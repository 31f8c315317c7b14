/*
 * Quorvantis user exit: the host ABI.
 *
 * A host loads the module, fills an ExchangeBlock with its callback and calls the one exported function,
 * UserExitInit. From then on both sides talk through the block: the host calls the module's `dispatch`
 * function, the module calls the host's `hostCallback`. Both take an opcode word and one argument `a`:
 *
 *   opcode word  bits 0-23: the opcode number (0 to 84); bits 24-31: flags (FlagGet on queries, FlagSet on
 *                requests that change host state, 0 on some queries). The module ignores the flags it
 *                receives.
 *   a            by the opcode's argument kind: nothing (0), a signed 32-bit integer sign-extended to 64
 *                bits, a boolean (0 or 1), or the address of a record owned by the caller for the one call.
 *   b            unused in both directions; the module passes an undefined value, the host must not read it.
 *   result       the module answers its handler's signed 32-bit result widened to 64 bits (0 for unknown
 *                opcodes); of the host's answer the module uses the low 32 bits as a signed value.
 *
 * Threads. The host calls `dispatch` on its own threads, never concurrently with UnloadUserExit. The module
 * calls `hostCallback` on whatever thread runs the requesting code: the host's own thread while it is inside
 * `dispatch` (calls nest), or a network library thread. The callback must therefore be re-entrant and
 * thread-safe, and a host must not hold a lock of its own while it calls into the module.
 *
 * Texts. Every text field is a char[256] holding a NUL-terminated string in the host's 8-bit ANSI code page.
 * The module writes at most 255 characters and a zero in byte 255, and clears the first byte before it asks
 * the host to fill a field. The host should leave its texts terminated within the field; the module never
 * reads past a field even when it does not.
 *
 * Plain C: compiles as C11 and as C++20. All records are little-endian with natural alignment.
 */
#ifndef QUORVANTIS_USEREXIT_H
#define QUORVANTIS_USEREXIT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define QV_ABI_STATIC_ASSERT(cond, text) static_assert(cond, text)
#else
#define QV_ABI_STATIC_ASSERT(cond, text) _Static_assert(cond, text)
#endif

#if defined(_WIN32)
#define QV_ABI_CALL __cdecl
#if defined(QV_BUILDING_MODULE)
#define QV_ABI_EXPORT __declspec(dllexport)
#else
#define QV_ABI_EXPORT __declspec(dllimport)
#endif
#else
#define QV_ABI_CALL
#define QV_ABI_EXPORT __attribute__((visibility("default")))
#endif

#define QV_ABI_CHECK_SIZE(type, size) QV_ABI_STATIC_ASSERT(sizeof(type) == (size), "size of " #type)
#define QV_ABI_CHECK_OFFSET(type, field, offset) \
    QV_ABI_STATIC_ASSERT(offsetof(type, field) == (offset), "offset of " #type "." #field)

/* ---- Exchange block and the two function types ---------------------------------------------------- */

typedef struct ExchangeBlock ExchangeBlock;

/* Both directions share one signature: (block, opcode word, a, b) -> answer. */
/* [thread: any; the host's thread inside dispatch (nested) or a network library thread: the network, the
 * timer or the OSC transport's receive thread] [lock: the module may hold its engine lock; the callback must
 * take no lock that a thread calling dispatch holds] */
typedef int64_t(QV_ABI_CALL* HostCallbackFn)(ExchangeBlock* block, uint32_t opcode, int64_t a, int64_t b);
/* [thread: the host's threads, never concurrently with UnloadUserExit] [lock: the host holds none of its
 * own; the module takes its engine lock where a handler changes the device tree] */
typedef int64_t(QV_ABI_CALL* DispatchFn)(ExchangeBlock* block, uint32_t opcode, int64_t a, int64_t b);

/*
 * Allocated and owned by the host; it must stay valid from UserExitInit until UnloadUserExit has returned.
 * The host fills hostCallback (and hostData as it likes) and hands the block over with dispatch and
 * userExit null.
 */
struct ExchangeBlock {
    HostCallbackFn hostCallback; /* host: the function the module calls; null makes every request answer 0 */
    int64_t hostData;            /* host: its own field; the module never reads or writes it */
    DispatchFn dispatch;         /* module: set by UserExitInit, cleared by UnloadUserExit */
    void* userExit; /* module: its user exit object; null when its creation failed or after unload */
};
QV_ABI_CHECK_SIZE(ExchangeBlock, 32);
QV_ABI_CHECK_OFFSET(ExchangeBlock, hostCallback, 0);
QV_ABI_CHECK_OFFSET(ExchangeBlock, hostData, 8);
QV_ABI_CHECK_OFFSET(ExchangeBlock, dispatch, 16);
QV_ABI_CHECK_OFFSET(ExchangeBlock, userExit, 24);

/*
 * The module's one export. Null block: answers 0 and writes nothing. Otherwise stores the module's dispatch
 * function and a new user exit object in the block and answers 1 (also when the object could not be created:
 * userExit then stays null and every dispatch answers 0). During the call the module asks the host for its
 * version (opcode 1), so hostCallback must already answer.
 * [thread: the host's thread, once per block, before any dispatch] [lock: none]
 */
typedef int32_t(QV_ABI_CALL* UserExitInitFn)(ExchangeBlock* block);
QV_ABI_EXPORT int32_t QV_ABI_CALL UserExitInit(ExchangeBlock* block);

/* ---- Opcode word ----------------------------------------------------------------------------------- */

static const uint32_t OpcodeNumberMask = 0x00FFFFFFu; /* bits 0-23 */
static const uint32_t FlagGet = 0x20000000u;          /* a query */
static const uint32_t FlagSet = 0x80000000u;          /* a request that changes host state */

/*
 * The named opcodes. Both directions use the same number and argument. For each: the argument, then
 * "to host" (what the module asks and what the answer means) and "to module" (what the host tells and what
 * the module answers). An opcode without a direction is not sent that way; the module answers such an
 * opcode 0 unless noted. Opcode words above 84 answer 0. A record opcode sent with a null record answers 0.
 */
typedef enum UserExitOpcode {
    /* none. To module: answers 4, the protocol version. Not sent to the host. */
    OpInterfaceVersion = 0,
    /* none. To host, flags 0, once while UserExitInit runs: the host's version, (major << 16) + minor. */
    OpVersion = 1,
    /* MidiDataRecord. To module: MIDI bytes from the host; no lasting effect; answers 0. */
    OpMidiData = 2,
    /* none. To host, FlagGet: the number of tracks. */
    OpTrackCount = 3,
    /* TrackTextRecord. To host, flags 0: the host fills `name` of `track`. */
    OpTrackName = 4,
    /* integer track. To host, flags 0: the number of performances of the track. */
    OpPerformanceCount = 5,
    /* IndexTextRecord. To host, flags 0: the host fills `name` of performance `index` of `track`. */
    OpPerformanceName = 6,
    /* integer track. To host, flags 0: index (from 0) of the track's current performance.
     * To module: the track's performance changed; answers 1 when the module acted on it, else 0. */
    OpCurrentPerformance = 7,
    /* PairRecord (track, index). To host, FlagSet: make performance `index` current.
     * To module: a performance switch of the track begins. */
    OpSelectPerformance = 8,
    /* integer track. To host, flags 0: the number of plug-in positions of the track.
     * To module: the track's plug-in chain changed. */
    OpPlugInCount = 9,
    /* PositionTextRecord. To host, flags 0: non-zero when a plug-in sits at (track, position). */
    OpPlugInPresent = 10,
    /* PairRecord (track, position). To host, FlagGet: the number of programs of the plug-in. */
    OpProgramCount = 11,
    /* ProgramTextRecord. To host, FlagGet: the host fills `name` of `program`. */
    OpProgramName = 12,
    /* TripleRecord (track, position, program). To host, FlagSet: make `program` current. */
    OpSelectProgram = 13,
    /* none. To module: unload. The module clears `dispatch` and `userExit`, waits for the Trace requests
     * other threads are making, destroys its object and answers 1; no Trace request follows its last line.
     * The host must not be inside any other module call on any thread. */
    OpUnloadUserExit = 14,
    /* PositionTextRecord. To host, FlagGet: the host fills `text`, the name of the plug-in's input. */
    OpPlugInInputName = 17,
    /* PositionTextRecord. To host, FlagGet: the host fills `text`, the plug-in's title. */
    OpPlugInTitle = 18,
    /* To host, FlagSet, PlugInEntryRecord: load the plug-in described (`first` = track, `second` as
     * AvailablePlugIn left it). To module, PairRecord (track, position): a plug-in was loaded there.
     * The module's default answer is -1. */
    OpLoadPlugIn = 19,
    /* PairRecord (track, position). To host, FlagSet: unload the plug-in. To module: it was unloaded. */
    OpUnloadPlugIn = 20,
    /* PairRecord (track, position). To host, FlagGet: the number of parameters of the plug-in. */
    OpParameterCount = 27,
    /* ParameterRecord. To host, FlagGet: the host fills `value`, `name`, `label`, `display` of `index`. */
    OpParameterInfo = 28,
    /* TripleRecord (track, position, index). To module: a parameter changed. */
    OpParameterUpdate = 29,
    /* ParameterValueRecord. To host, FlagSet: set parameter `index` to `value` (0.0 to 1.0). */
    OpSetParameter = 30,
    /* record: one double, beats per minute. To host, FlagGet: the host writes the tempo into it; FlagSet: the
     * host takes the tempo from it. To module: the tempo changed (the double is not read). */
    OpTempo = 42,
    /* none. To module, once after UserExitInit: start the network side; answers 1 when it started, else 0. */
    OpInitUserExit = 69,
    /* TextRecord. To host, FlagGet: the host's program name. To module: the module writes its own name
     * ("Quorvantis") and answers 1. */
    OpProductName = 70,
    /* TextRecord. To host, FlagGet: a description of the host. */
    OpProductDescription = 71,
    /* TextRecord. To host, FlagGet: the host's serial number text. */
    OpSerialNumber = 72,
    /* TextRecord. To host, FlagGet: the name for the network library instance (empty: none). */
    OpEngineName = 73,
    /* integer track. To host, flags 0: the number of banks of the track. */
    OpBankCount = 74,
    /* IndexTextRecord. To host, FlagGet: the host fills `name` of bank `index` of `track`. */
    OpBankName = 75,
    /* integer track. To host, flags 0: index (from 0) of the track's current bank.
     * To module: the track's bank changed. */
    OpCurrentBank = 76,
    /* PairRecord (track, bank). To host, FlagSet: make `bank` current. */
    OpSelectBank = 77,
    /* TraceRecord. To host, flags 0: one diagnostic line; the module ignores the answer. */
    OpTrace = 78,
    /* PairRecord (track, position). To host, FlagGet or 0: index (from 0) of the plug-in's current program.
     * To module: the plug-in's program changed. */
    OpCurrentProgram = 79,
    /* PairRecord (track, position). To host, flags 0: the plug-in's version number. */
    OpPlugInVersion = 80,
    /* FeatureRecord. To host, FlagGet: whether the host offers the feature named by `token` (below).
     * To module: answers 0. */
    OpQueryFeature = 81,
    /* none. To host, flags 0: the number of plug-ins the host can load. */
    OpAvailablePlugInCount = 83,
    /* PlugInEntryRecord. To host, FlagGet, `first` = list index, `second` = -1, texts and id cleared: the
     * host fills `key`, `id` and `name` (the name the network shows). */
    OpAvailablePlugIn = 84
} UserExitOpcode;

/* Opcodes 0 to OpcodeCount - 1 exist; the ones not named above have no meaning in this module. */
enum { OpcodeCount = 85 };

/* ---- Records ---------------------------------------------------------------------------------------- */

enum { TextFieldSize = 256 };

/* 70-73. */
typedef struct TextRecord {
    char text[TextFieldSize];
} TextRecord;
QV_ABI_CHECK_SIZE(TextRecord, 256);
QV_ABI_CHECK_OFFSET(TextRecord, text, 0);

/* 4. */
typedef struct TrackTextRecord {
    int32_t track;
    char name[TextFieldSize];
    char reserved[4]; /* the module clears the first byte and never reads it */
} TrackTextRecord;
QV_ABI_CHECK_SIZE(TrackTextRecord, 264);
QV_ABI_CHECK_OFFSET(TrackTextRecord, track, 0);
QV_ABI_CHECK_OFFSET(TrackTextRecord, name, 4);
QV_ABI_CHECK_OFFSET(TrackTextRecord, reserved, 260);

/* 8, 11, 19 (to module), 20, 27, 77, 79, 80; `second` is a position, an index or a bank by opcode. */
typedef struct PairRecord {
    int32_t track;
    int32_t second;
} PairRecord;
QV_ABI_CHECK_SIZE(PairRecord, 8);
QV_ABI_CHECK_OFFSET(PairRecord, track, 0);
QV_ABI_CHECK_OFFSET(PairRecord, second, 4);

/* 13, 29; `third` is a program or a parameter index. */
typedef struct TripleRecord {
    int32_t track;
    int32_t position;
    int32_t third;
} TripleRecord;
QV_ABI_CHECK_SIZE(TripleRecord, 12);
QV_ABI_CHECK_OFFSET(TripleRecord, track, 0);
QV_ABI_CHECK_OFFSET(TripleRecord, position, 4);
QV_ABI_CHECK_OFFSET(TripleRecord, third, 8);

/* 6, 75. */
typedef struct IndexTextRecord {
    int32_t track;
    int32_t index;
    char name[TextFieldSize];
} IndexTextRecord;
QV_ABI_CHECK_SIZE(IndexTextRecord, 264);
QV_ABI_CHECK_OFFSET(IndexTextRecord, track, 0);
QV_ABI_CHECK_OFFSET(IndexTextRecord, index, 4);
QV_ABI_CHECK_OFFSET(IndexTextRecord, name, 8);

/* 10, 17, 18. */
typedef struct PositionTextRecord {
    int32_t track;
    int32_t position;
    char text[TextFieldSize];
} PositionTextRecord;
QV_ABI_CHECK_SIZE(PositionTextRecord, 264);
QV_ABI_CHECK_OFFSET(PositionTextRecord, track, 0);
QV_ABI_CHECK_OFFSET(PositionTextRecord, position, 4);
QV_ABI_CHECK_OFFSET(PositionTextRecord, text, 8);

/* 81; `position` -1 asks about the track itself. */
typedef struct FeatureRecord {
    int32_t track;
    int32_t position;
    char token[TextFieldSize];
} FeatureRecord;
QV_ABI_CHECK_SIZE(FeatureRecord, 264);
QV_ABI_CHECK_OFFSET(FeatureRecord, track, 0);
QV_ABI_CHECK_OFFSET(FeatureRecord, position, 4);
QV_ABI_CHECK_OFFSET(FeatureRecord, token, 8);

/* 12. */
typedef struct ProgramTextRecord {
    int32_t track;
    int32_t position;
    int32_t program;
    char name[TextFieldSize];
} ProgramTextRecord;
QV_ABI_CHECK_SIZE(ProgramTextRecord, 268);
QV_ABI_CHECK_OFFSET(ProgramTextRecord, track, 0);
QV_ABI_CHECK_OFFSET(ProgramTextRecord, position, 4);
QV_ABI_CHECK_OFFSET(ProgramTextRecord, program, 8);
QV_ABI_CHECK_OFFSET(ProgramTextRecord, name, 12);

/* 30; `value` 0.0 to 1.0. */
typedef struct ParameterValueRecord {
    int32_t track;
    int32_t position;
    int32_t index;
    int32_t padding;
    double value;
} ParameterValueRecord;
QV_ABI_CHECK_SIZE(ParameterValueRecord, 24);
QV_ABI_CHECK_OFFSET(ParameterValueRecord, track, 0);
QV_ABI_CHECK_OFFSET(ParameterValueRecord, position, 4);
QV_ABI_CHECK_OFFSET(ParameterValueRecord, index, 8);
QV_ABI_CHECK_OFFSET(ParameterValueRecord, value, 16);

/* 28: the first 24 bytes as ParameterValueRecord. */
typedef struct ParameterRecord {
    int32_t track;
    int32_t position;
    int32_t index;
    int32_t padding;
    double value;
    char name[TextFieldSize];
    char label[TextFieldSize];
    char display[TextFieldSize];
} ParameterRecord;
QV_ABI_CHECK_SIZE(ParameterRecord, 792);
QV_ABI_CHECK_OFFSET(ParameterRecord, track, 0);
QV_ABI_CHECK_OFFSET(ParameterRecord, position, 4);
QV_ABI_CHECK_OFFSET(ParameterRecord, index, 8);
QV_ABI_CHECK_OFFSET(ParameterRecord, value, 16);
QV_ABI_CHECK_OFFSET(ParameterRecord, name, 24);
QV_ABI_CHECK_OFFSET(ParameterRecord, label, 280);
QV_ABI_CHECK_OFFSET(ParameterRecord, display, 536);

/*
 * A plug-in's identity: a four-character code (most significant byte first character) and twelve fixed
 * bytes; read as a GUID it is {number-16E6-4F3D-8CC0-C337DD3ACD86}. The module never interprets it.
 */
typedef struct PlugInId {
    uint32_t number;
    uint8_t fixed[12];
} PlugInId;
QV_ABI_CHECK_SIZE(PlugInId, 16);
QV_ABI_CHECK_OFFSET(PlugInId, number, 0);
QV_ABI_CHECK_OFFSET(PlugInId, fixed, 4);

static const uint8_t PlugInIdFixedBytes[12] = {0xE6, 0x16, 0x3D, 0x4F, 0x8C, 0xC0,
                                               0xC3, 0x37, 0xDD, 0x3A, 0xCD, 0x86};

/* 84, and 19 to the host; `first` is a list index (84) or a track (19). */
typedef struct PlugInEntryRecord {
    int32_t first;
    int32_t second;
    char key[TextFieldSize];
    PlugInId id;
    char name[TextFieldSize];
} PlugInEntryRecord;
QV_ABI_CHECK_SIZE(PlugInEntryRecord, 536);
QV_ABI_CHECK_OFFSET(PlugInEntryRecord, first, 0);
QV_ABI_CHECK_OFFSET(PlugInEntryRecord, second, 4);
QV_ABI_CHECK_OFFSET(PlugInEntryRecord, key, 8);
QV_ABI_CHECK_OFFSET(PlugInEntryRecord, id, 264);
QV_ABI_CHECK_OFFSET(PlugInEntryRecord, name, 280);

/* 78: `mask` always has bit 31 set; `text` starts with "UE: ", the rest of the field is zero. */
typedef struct TraceRecord {
    uint32_t mask;
    char text[TextFieldSize];
} TraceRecord;
QV_ABI_CHECK_SIZE(TraceRecord, 260);
QV_ABI_CHECK_OFFSET(TraceRecord, mask, 0);
QV_ABI_CHECK_OFFSET(TraceRecord, text, 4);

/* 2. */
typedef struct MidiDataRecord {
    int32_t tag;
    int32_t padding;
    const uint8_t* data;
    int32_t length;
    int32_t padding2;
} MidiDataRecord;
QV_ABI_CHECK_SIZE(MidiDataRecord, 24);
QV_ABI_CHECK_OFFSET(MidiDataRecord, tag, 0);
QV_ABI_CHECK_OFFSET(MidiDataRecord, data, 8);
QV_ABI_CHECK_OFFSET(MidiDataRecord, length, 16);

/* ---- Feature tokens of QueryFeature ----------------------------------------------------------------- */

/* Asked with position -1; offered when the answer is greater than 0. */
#define QV_FEATURE_TK_BANK "TkBank"
#define QV_FEATURE_TK_PERF "TkPerf"
#define QV_FEATURE_TK_LOAD_PLG "TkLoadPlg"
#define QV_FEATURE_TK_DEFINE_PLG_POS "TkDefinePlgPos"
#define QV_FEATURE_TK_UNLOAD_PLG "TkUnloadPlg"
/* Asked with the plug-in's position; offered when the answer is 0 or greater. */
#define QV_FEATURE_PLG_UNLOAD "PlgUnload"

#ifdef __cplusplus
}
#endif

#endif /* QUORVANTIS_USEREXIT_H */
