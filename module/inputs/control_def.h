// The control model: the kinds of control and the declaration record of one control.
#pragma once

#include <cstdint>

// Also the kind codes of the library's exploration and current-value requests.
enum class ControlKind : uint32_t {
    None = 0,  // ends a control table
    Modifier = 0x10,
    Selector = 0x20,
    Text = 0x30,
};

// Modifier profile bit that keeps a control out of learning announcements.
inline constexpr uint16_t kProfileNoLearning = 0x200;

// One control declaration. Inside an input a control is (kind, number); numbers count down from 0xFFFD
// within each kind.
struct CControlDef {
    ControlKind kind = ControlKind::None;
    uint16_t number = 0;
    uint16_t indexCount = 0;  // 0: one instance, index 0; n: instances 1..n
    uint16_t profile = 0;
    const char* name = nullptr;
    const char* lowText = nullptr;  // modifiers only, as the three below
    const char* midText = nullptr;
    const char* highText = nullptr;
};
