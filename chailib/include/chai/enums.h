// The library's enumerations and its raw modifier value. Flag words of these travel as CPT::CombinedEnums.
#pragma once

namespace CPNS {

namespace Enums {

// What a local device is, given when it is created.
enum DeviceCapabilitiesA : unsigned long {
    DCA_None = 0,
    DCA_Controllable = 0x1,  // offers inputs that controllers may explore and change
    DCA_Controller = 0x2,
    DCA_Bridge = 0x4,
};

// What a local device answers beyond its inputs; set before the device is declared.
enum ExtendedDeviceCapabilities : unsigned short {
    EDC_None = 0,
    EDC_ExplorationAnswers = 0x08,
    EDC_HasSubDevices = 0x10,
    EDC_CurrentValueAnswers = 0x20,
};

// What an input carries and serves.
enum InOutCapabilities : unsigned long {
    IOC_None = 0,
    IOC_Controls = 0x4,
    IOC_Explorable = 0x40000,
};

enum ModifierProfiles : unsigned short {
    MP_None = 0,
    MP_NoLearning = 0x200,  // never named in a learning announcement
};

enum SelectorProfiles : unsigned short {
    SP_None = 0,
    SP_Action = 0x40,  // selecting an item triggers an action
};

enum TextProfiles : unsigned short {
    TP_None = 0,
    TP_Title = 0x400,  // the text is the title of its input or device
};

enum RefreshValueAttributes : unsigned short {
    RVA_None = 0,
    RVA_Uncertain = 0x1,
};

// Reasons of OnCHAI_Warning.
enum WarningCodes : unsigned long {
    WC_None = 0,
    WC_CallbackException = 0x1,  // a handler threw; the library caught it and went on
    WC_LateAnswer = 0x2,         // an answer outside of its request's callback; dropped
    WC_DuplicateAnswer = 0x4,    // a second answer to one request; dropped
    WC_AnswerMismatch = 0x8,     // an answer of another kind than its request; dropped
};

// Codes of ICHAI_NotificationHandler::OnCHAI_Notification. Codes not named here are reserved.
enum NotificationCodes : int {
    NC_Connected = 0,
    NC_Disconnected = 1,
    NC_NetworkStable = 4,
    NC_NetworkChanged = 5,
    NC_GroupChanged = 8,
};

// Codes of ICHAI_NotificationHandler::OnCHAI_DeviceDeclaration.
enum DeclarationCodes : int {
    DC_Declared = 0,    // the first declaration, made by Start
    DC_Redeclared = 1,  // a later one, made by RedeclareDevices
};

// Codes of IBaseLocalDevice_NotificationHandler::OnBaseLocalDevice_Notification (0 to 7; others reserved).
enum DeviceNotificationCodes : int {
    DN_Activated = 2,
    DN_Deactivated = 3,
};

// IInput_Message::GetMessageType.
enum InputMessageTypes : unsigned short {
    IMT_Event = 0x8100,
    IMT_Modifier = 0x8200,
    IMT_Selector = 0x8300,
    IMT_Text = 0x8700,
};

// Control kinds in exploration and current-value requests; an info request packs one with a navigation mode.
enum ControlKinds : unsigned short {
    CK_Modifier = 0x10,
    CK_Selector = 0x20,
    CK_Text = 0x30,
};

enum NavigationModes : unsigned short {
    NM_First = 1,
    NM_Next = 2,
    NM_Previous = 3,
    NM_Exact = 4,
};

// IInput_NotificationHandler::OnInput_SourceChange kinds.
enum SourceChangeKinds : int {
    SC_SourceLost = 1,
};

// Well-known signals and message codes.
enum Signals : unsigned short {
    SIG_GlobalLearning = 0x3030,
};
enum InputMessageCodes : unsigned short {
    IMC_LearningAnnouncement = 0x2031,
};

}  // namespace Enums

// A modifier's value: a raw 16-bit number 0..65535. In a relative modifier message the raw number is a signed
// 16-bit delta (read it with GetRelativeValue).
class Value {
  public:
    Value() = default;
    Value(unsigned short raw, int flags) : m_raw(raw), m_flags(flags), m_set(true) {}

    void SetRawValue(unsigned short raw, int flags) {
        m_raw = raw;
        m_flags = flags;
        m_set = true;
    }
    unsigned short GetRawValue() const { return m_raw; }
    short GetRelativeValue() const { return static_cast<short>(m_raw); }
    int GetFlags() const { return m_flags; }
    bool IsSet() const { return m_set; }  // false until SetRawValue

  private:
    unsigned short m_raw = 0;
    int m_flags = 0;
    bool m_set = false;
};

}  // namespace CPNS
