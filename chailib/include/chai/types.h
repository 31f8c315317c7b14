// Value types exchanged with the library: texts, device identities, end points and flag words.
// All of them are plain values, header-only, safe to copy between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace CPT {

// A UTF-8 text. Besides its characters it knows whether it is absent ("null") or merely empty: a text built
// from a null pointer is null, a default-constructed one is empty. The network shows a null text as nil.
class UTF8String {
  public:
    UTF8String() = default;
    UTF8String(const char* text)
        : m_null(text == nullptr) {  // NOLINT: implicit on purpose, texts are often literals
        if (text != nullptr) {
            m_text = text;
        }
    }
    UTF8String(const char* text, std::size_t length) : m_null(text == nullptr) {
        if (text != nullptr) {
            m_text.assign(text, length);
        }
    }
    UTF8String(const std::string& text) : m_text(text) {}        // NOLINT: implicit on purpose
    UTF8String(std::string&& text) : m_text(std::move(text)) {}  // NOLINT: implicit on purpose

    UTF8String& operator=(const char* text) {
        Set(text);
        return *this;
    }

    void Set(const char* text) {
        m_null = text == nullptr;
        m_text.assign(text != nullptr ? text : "");
    }
    void Clear() {
        m_null = false;
        m_text.clear();
    }
    void SetNull() {
        m_null = true;
        m_text.clear();
    }

    // Writes the number with the given count of decimals (0 to 17), as "%.*f" does in the C locale.
    void SetFloat64(double value, int decimals) {
        if (decimals < 0) {
            decimals = 0;
        } else if (decimals > 17) {
            decimals = 17;
        }
        char buffer[352];  // the widest double with 17 decimals fits
        int n = std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
        m_null = false;
        m_text.assign(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    }

    UTF8String& Append(std::string_view text) {
        m_null = false;
        m_text.append(text);
        return *this;
    }
    UTF8String& operator+=(const UTF8String& other) { return Append(other.m_text); }
    UTF8String& operator+=(const char* text) { return Append(text != nullptr ? text : ""); }

    bool IsNull() const { return m_null; }
    bool IsEmpty() const { return m_text.empty(); }  // true for null texts as well
    std::size_t Length() const { return m_text.size(); }
    const char* c_str() const { return m_text.c_str(); }  // never null; "" for a null text
    const std::string& str() const { return m_text; }

    friend bool operator==(const UTF8String& a, const UTF8String& b) {
        return a.m_null == b.m_null && a.m_text == b.m_text;
    }
    friend bool operator==(const UTF8String& a, const char* b) {
        return b == nullptr ? a.m_null : (!a.m_null && a.m_text == b);
    }

  private:
    std::string m_text;
    bool m_null = false;
};

// The identity of a local device: its network id (unique while the device lives, never 0 for a real device)
// and the 16-bit sub-device number it was created with (0 for a root device).
class CDeviceID {
  public:
    CDeviceID() = default;
    CDeviceID(std::int32_t networkId, unsigned short subDevice)
        : m_networkId(networkId), m_subDevice(subDevice) {}

    unsigned short GetSubDeviceNumber() const { return m_subDevice; }
    std::int32_t GetNetworkID() const { return m_networkId; }
    bool IsNull() const { return m_networkId == 0; }

    friend bool operator==(const CDeviceID&, const CDeviceID&) = default;

  private:
    std::int32_t m_networkId = 0;
    unsigned short m_subDevice = 0;
};

// A destination on the network: one controller, or NullEndPoint for every controller that listens.
class CEndPoint {
  public:
    CEndPoint() = default;
    explicit CEndPoint(std::int32_t controller) : m_controller(controller) {}

    bool IsNull() const { return m_controller == 0; }
    std::int32_t GetControllerID() const { return m_controller; }

    friend bool operator==(const CEndPoint&, const CEndPoint&) = default;

    static const CEndPoint NullEndPoint;

  private:
    std::int32_t m_controller = 0;
};

inline const CEndPoint CEndPoint::NullEndPoint{};

// A flag word of one of the library's enumerations (CPNS::Enums), kept in the storage type S and passed by
// value.
template <typename E, typename S = unsigned long>
class CombinedEnums {
  public:
    using EnumType = E;
    using StorageType = S;

    constexpr CombinedEnums() = default;
    constexpr CombinedEnums(S bits)
        : m_bits(bits) {}  // NOLINT: implicit on purpose, callers pass plain numbers
    constexpr CombinedEnums(E flag) : m_bits(static_cast<S>(flag)) {}  // NOLINT: implicit on purpose

    constexpr S GetValue() const { return m_bits; }
    constexpr bool Has(E flag) const { return (m_bits & static_cast<S>(flag)) == static_cast<S>(flag); }
    constexpr CombinedEnums& Set(E flag) {
        m_bits = static_cast<S>(m_bits | static_cast<S>(flag));
        return *this;
    }
    constexpr CombinedEnums& Clear(E flag) {
        m_bits = static_cast<S>(m_bits & static_cast<S>(~static_cast<S>(flag)));
        return *this;
    }

    friend constexpr CombinedEnums operator|(CombinedEnums a, CombinedEnums b) {
        return CombinedEnums(static_cast<S>(a.m_bits | b.m_bits));
    }
    friend constexpr CombinedEnums operator&(CombinedEnums a, CombinedEnums b) {
        return CombinedEnums(static_cast<S>(a.m_bits & b.m_bits));
    }
    friend constexpr bool operator==(CombinedEnums a, CombinedEnums b) { return a.m_bits == b.m_bits; }

  private:
    S m_bits = 0;
};

}  // namespace CPT
