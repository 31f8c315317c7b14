// The user exit's 85 opcodes in the order of CUserExit's virtual table, one row each:
//
//   X(number, Name, kind, HostRecord, HandlerRecord, base, answer)
//
// kind           how the one argument travels in `a`: Nothing, Integer, Boolean or Record
// HostRecord     the record type of the host call `Name` (Record kind only; void when the record is unknown)
// HandlerRecord  the record type of the handler `OnName` (differs from HostRecord for LoadPlugIn only)
// base           what CUserExit's own handler does: Plain answers `answer` and has no effect; Custom is
//                written out by hand in user_exit.cpp; None means there is no handler (the answer lives in
//                Dispatch)
//
// Every row gives the class a host call `Name(argument, flags = 0)` and, unless `base` is None, a handler
// `OnName(argument)`. Rows for opcodes without a meaning in this module are named OpcodeNN.
//
// Host calls: [thread: the calling thread: a library thread (network, timer, the OSC transport's receive
// thread) or the host's inside a handler] [lock: none taken; the caller may hold the engine lock]. Handlers: [thread: the host's thread that called dispatch]
// [lock: none on entry; a handler that changes the device tree takes the engine lock].
#pragma once

#include <quorvantis/userexit.h>

// clang-format off
#define QV_USER_EXIT_OPCODES(X) \
    X(69, InitUserExit,         Nothing, void,                 void,                 Plain,   0) \
    X( 0, InterfaceVersion,     Nothing, void,                 void,                 None,    4) \
    X( 1, Version,              Nothing, void,                 void,                 Plain,   0) \
    X( 2, MidiData,             Record,  MidiDataRecord,       MidiDataRecord,       Plain,   0) \
    X( 3, TrackCount,           Nothing, void,                 void,                 Plain,   0) \
    X( 4, TrackName,            Record,  TrackTextRecord,      TrackTextRecord,      Plain,   0) \
    X( 5, PerformanceCount,     Integer, void,                 void,                 Plain,   0) \
    X( 6, PerformanceName,      Record,  IndexTextRecord,      IndexTextRecord,      Plain,   0) \
    X( 7, CurrentPerformance,   Integer, void,                 void,                 Plain,   0) \
    X( 8, SelectPerformance,    Record,  PairRecord,           PairRecord,           Plain,   0) \
    X(82, Opcode82,             Integer, void,                 void,                 Plain,   0) \
    X( 9, PlugInCount,          Integer, void,                 void,                 Plain,   0) \
    X(10, PlugInPresent,        Record,  PositionTextRecord,   PositionTextRecord,   Plain,   0) \
    X(11, ProgramCount,         Record,  PairRecord,           PairRecord,           Plain,   0) \
    X(79, CurrentProgram,       Record,  PairRecord,           PairRecord,           Plain,   0) \
    X(12, ProgramName,          Record,  ProgramTextRecord,    ProgramTextRecord,    Plain,   0) \
    X(13, SelectProgram,        Record,  TripleRecord,         TripleRecord,         Plain,   0) \
    X(14, UnloadUserExit,       Nothing, void,                 void,                 Custom,  1) \
    X(15, Opcode15,             Nothing, void,                 void,                 Plain,   0) \
    X(16, Opcode16,             Nothing, void,                 void,                 Plain,   0) \
    X(17, PlugInInputName,      Record,  PositionTextRecord,   PositionTextRecord,   Plain,   0) \
    X(18, PlugInTitle,          Record,  PositionTextRecord,   PositionTextRecord,   Plain,   0) \
    X(19, LoadPlugIn,           Record,  PlugInEntryRecord,    PairRecord,           Plain,  -1) \
    X(20, UnloadPlugIn,         Record,  PairRecord,           PairRecord,           Plain,   0) \
    X(80, PlugInVersion,        Record,  PairRecord,           PairRecord,           Plain,   0) \
    X(21, Opcode21,             Record,  void,                 void,                 Plain,   0) \
    X(22, Opcode22,             Record,  void,                 void,                 Plain,   0) \
    X(23, Opcode23,             Record,  void,                 void,                 Plain,   0) \
    X(24, Opcode24,             Record,  void,                 void,                 Plain,   0) \
    X(25, Opcode25,             Record,  void,                 void,                 Plain,   0) \
    X(26, Opcode26,             Record,  void,                 void,                 Plain,   0) \
    X(27, ParameterCount,       Record,  PairRecord,           PairRecord,           Plain,   0) \
    X(28, ParameterInfo,        Record,  ParameterRecord,      ParameterRecord,      Plain,   0) \
    X(29, ParameterUpdate,      Record,  TripleRecord,         TripleRecord,         Plain,   0) \
    X(30, SetParameter,         Record,  ParameterValueRecord, ParameterValueRecord, Plain,   0) \
    X(31, Opcode31,             Record,  void,                 void,                 Plain,   0) \
    X(32, Opcode32,             Record,  void,                 void,                 Plain,   0) \
    X(33, Opcode33,             Record,  void,                 void,                 Plain,   0) \
    X(34, Opcode34,             Record,  void,                 void,                 Plain,   0) \
    X(35, Opcode35,             Record,  void,                 void,                 Plain,   0) \
    X(36, Opcode36,             Record,  void,                 void,                 Plain,   0) \
    X(83, AvailablePlugInCount, Nothing, void,                 void,                 Plain,   0) \
    X(84, AvailablePlugIn,      Record,  PlugInEntryRecord,    PlugInEntryRecord,    Plain,   0) \
    X(37, Opcode37,             Nothing, void,                 void,                 Plain,   0) \
    X(38, Opcode38,             Nothing, void,                 void,                 Plain,   0) \
    X(39, Opcode39,             Nothing, void,                 void,                 Plain,   0) \
    X(40, Opcode40,             Integer, void,                 void,                 Plain,   0) \
    X(41, Opcode41,             Integer, void,                 void,                 Plain,   0) \
    X(42, Tempo,                Record,  double,               double,               Plain,   0) \
    X(43, Opcode43,             Record,  void,                 void,                 Plain,   0) \
    X(44, Opcode44,             Record,  void,                 void,                 Plain,   0) \
    X(45, Opcode45,             Record,  void,                 void,                 Plain,   0) \
    X(46, Opcode46,             Record,  void,                 void,                 Plain,   0) \
    X(47, Opcode47,             Record,  void,                 void,                 Plain,   0) \
    X(48, Opcode48,             Record,  void,                 void,                 Plain,   0) \
    X(49, Opcode49,             Boolean, void,                 void,                 Plain,   0) \
    X(50, Opcode50,             Record,  void,                 void,                 Plain,   0) \
    X(51, Opcode51,             Record,  void,                 void,                 Plain,  -1) \
    X(52, Opcode52,             Record,  void,                 void,                 Plain,   0) \
    X(53, Opcode53,             Boolean, void,                 void,                 Plain,   0) \
    X(54, Opcode54,             Record,  void,                 void,                 Plain,   0) \
    X(55, Opcode55,             Record,  void,                 void,                 Plain,  -1) \
    X(56, Opcode56,             Record,  void,                 void,                 Plain,   0) \
    X(57, Opcode57,             Nothing, void,                 void,                 Plain,   0) \
    X(58, Opcode58,             Record,  void,                 void,                 Plain,  -1) \
    X(59, Opcode59,             Record,  void,                 void,                 Plain,  -1) \
    X(60, Opcode60,             Nothing, void,                 void,                 Plain,   0) \
    X(61, Opcode61,             Record,  void,                 void,                 Plain,  -1) \
    X(62, Opcode62,             Record,  void,                 void,                 Plain,  -1) \
    X(63, Opcode63,             Nothing, void,                 void,                 Plain,   0) \
    X(64, Opcode64,             Record,  void,                 void,                 Plain,  -1) \
    X(65, Opcode65,             Record,  void,                 void,                 Plain,  -1) \
    X(66, Opcode66,             Nothing, void,                 void,                 Plain,   0) \
    X(67, Opcode67,             Record,  void,                 void,                 Plain,  -1) \
    X(68, Opcode68,             Record,  void,                 void,                 Plain,  -1) \
    X(70, ProductName,          Record,  TextRecord,           TextRecord,           Custom,  0) \
    X(71, ProductDescription,   Record,  TextRecord,           TextRecord,           Custom,  0) \
    X(72, SerialNumber,         Record,  TextRecord,           TextRecord,           Custom,  0) \
    X(73, EngineName,           Record,  TextRecord,           TextRecord,           Custom,  0) \
    X(74, BankCount,            Integer, void,                 void,                 Plain,   0) \
    X(75, BankName,             Record,  IndexTextRecord,      IndexTextRecord,      Plain,   0) \
    X(76, CurrentBank,          Integer, void,                 void,                 Plain,   0) \
    X(77, SelectBank,           Record,  PairRecord,           PairRecord,           Plain,   0) \
    X(78, Trace,                Record,  TraceRecord,          TraceRecord,          Plain,   0) \
    X(81, QueryFeature,         Record,  FeatureRecord,        FeatureRecord,        Plain,   0)
// clang-format on
