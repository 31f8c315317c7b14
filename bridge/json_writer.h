// A writer of large JSON texts, made as they are written.
#pragma once

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "values.h"

namespace qvbridge {

// JSON written as it is made, into one text, byte for byte what nlohmann-json's dump() of the same tree gives:
// texts of ASCII and numbers are written here in the serializer's own form, any text with other bytes goes
// through the serializer itself, which writes bytes that are no UTF-8 (from a host) as U+FFFD. The text is
// written through a pointer into `out`, grown ahead; Attach and Detach bracket the writing (between them
// `out` is longer than the text).
class CJsonWriter {
  public:
    using json = nlohmann::ordered_json;

    explicit CJsonWriter(std::string& out) : m_out(out) {}

    void Attach() {
        const std::size_t used = m_out.size();
        m_out.resize(used + kHeadroom);
        m_p = m_out.data() + used;
        m_end = m_out.data() + m_out.size();
    }
    void Detach() { m_out.resize(Size()); }
    std::size_t Size() const { return static_cast<std::size_t>(m_p - m_out.data()); }

    void Open(char c) {
        Reserve(2);
        Comma();
        *m_p++ = c;
        m_comma = false;
    }
    void Close(char c) {
        Reserve(1);
        *m_p++ = c;
        m_comma = true;
    }
    // A key that needs no escaping (the attributes' own names).
    template <std::size_t N>
    void Key(const char (&key)[N]) {
        Reserve(N + 3);
        Comma();
        *m_p++ = '"';
        std::memcpy(m_p, key, N - 1);
        m_p += N - 1;
        *m_p++ = '"';
        *m_p++ = ':';
        m_comma = false;
    }
    void EscapedKey(std::string_view key) {
        String(key);
        Reserve(1);
        *m_p++ = ':';
        m_comma = false;
    }
    // The serializer copies printable ASCII as it is (DEL too) and escapes quote, backslash and control
    // characters, \b \t \n \f \r by name and the others as \u00xx; a text with any byte past ASCII goes to it.
    void String(std::string_view text) {
        Reserve(text.size() + 3);
        const std::size_t start = Size();
        Comma();
        *m_p++ = '"';
        // A word at a time while no byte of it needs care.
        const char* s = text.data();
        std::size_t n = text.size();
        while (n >= 8) {
            std::uint64_t word;
            std::memcpy(&word, s, 8);
            if (NeedsCare(word)) {
                break;
            }
            std::memcpy(m_p, &word, 8);
            m_p += 8;
            s += 8;
            n -= 8;
        }
        if (n < 8 && text.size() >= 8) {
            // The text's last word, over bytes already copied.
            std::uint64_t word;
            std::memcpy(&word, s + n - 8, 8);
            if (!NeedsCare(word)) {
                std::memcpy(m_p + n - 8, &word, 8);
                m_p += n;
                n = 0;
            }
        } else if (n < 8) {
            bool plain = true;
            for (std::size_t k = 0; k < n; ++k) {
                const auto b = static_cast<unsigned char>(s[k]);
                plain &= b >= 0x20 && b < 0x80 && b != '"' && b != '\\';
            }
            if (plain) {
                for (std::size_t k = 0; k < n; ++k) {
                    m_p[k] = s[k];
                }
                m_p += n;
                n = 0;
            }
        }
        if (n != 0) {
            const std::string_view rest(s, n);
            if (std::any_of(rest.begin(), rest.end(), [](char c) { return (c & 0x80) != 0; })) {
                m_p = m_out.data() + start;  // undone: the serializer writes it all
                m_scratchText.assign(text);
                Serialized(m_scratch);
                return;
            }
            Reserve(6 * n + 1);
            for (const char c : rest) {
                Escaped(static_cast<unsigned char>(c));
            }
        }
        *m_p++ = '"';
        m_comma = true;
    }
    void Int(std::int64_t v) { Number(v); }
    void Unsigned(std::uint64_t v) { Number(v); }
    void Bool(bool v) { Raw(v ? std::string_view("true") : std::string_view("false")); }
    // As the serializer writes a floating value: the shortest text that reads back the same, in its form
    // (1.0, 0.001, 1e+20), and null for what is not finite.
    void Float(double v) {
        if (!std::isfinite(v)) {
            Raw("null");
            return;
        }
        Reserve(kNumberRoom + 1);
        Comma();
        m_p = nlohmann::detail::to_chars(m_p, m_p + kNumberRoom, v);
        m_comma = true;
    }
    // A value in the form that ValueJson gives it.
    void Value(const CValue& value) {
        switch (value.type) {
            case 'f':
                Float(value.f);
                return;
            case 'i':
                Int(value.i);
                return;
            default:
                String(value.s);
                return;
        }
    }
    void Value(const json& value) { Serialized(value); }
    // Text already JSON (a constant value, dumped once).
    void Raw(std::string_view text) {
        Reserve(text.size() + 1);
        Comma();
        Copy(text);
        m_comma = true;
    }

  private:
    static constexpr std::size_t kHeadroom = 64 << 10;
    static constexpr std::uint64_t kOnes = 0x0101010101010101;

    // A byte of the word that is past ASCII, a control character, a quote or a backslash.
    static bool NeedsCare(std::uint64_t w) {
        auto zero = [](std::uint64_t v) { return (v - kOnes) & ~v & (kOnes * 0x80); };
        const std::uint64_t below = (w - kOnes * 0x20) & ~w & (kOnes * 0x80);
        return ((w & (kOnes * 0x80)) | below | zero(w ^ (kOnes * '"')) | zero(w ^ (kOnes * '\\'))) != 0;
    }
    static constexpr std::ptrdiff_t kNumberRoom = 64;  // the serializer's own buffer for a number

    // The serializer's output, into this text.
    class CAdapter final : public nlohmann::detail::output_adapter_protocol<char> {
      public:
        explicit CAdapter(CJsonWriter& w) : m_w(w) {}
        void write_character(char c) override {
            m_w.Reserve(1);
            *m_w.m_p++ = c;
        }
        void write_characters(const char* s, std::size_t length) override {
            m_w.Reserve(length);
            m_w.Copy({s, length});
        }

      private:
        CJsonWriter& m_w;
    };

    void Reserve(std::size_t n) {
        if (static_cast<std::size_t>(m_end - m_p) < n) {
            Grow(n);
        }
    }
    // A step at a time: what is added to the string is cleared, and the string's own growth is geometric.
    void Grow(std::size_t n) {
        const std::size_t used = Size();
        m_out.resize(used + std::max(n, kHeadroom));
        m_p = m_out.data() + used;
        m_end = m_out.data() + m_out.size();
    }
    void Copy(std::string_view text) {
        std::memcpy(m_p, text.data(), text.size());
        m_p += text.size();
    }
    void Comma() {
        if (m_comma) {
            *m_p++ = ',';
        }
    }
    void Escaped(unsigned char b) {
        auto named = [&](char c) {
            *m_p++ = '\\';
            *m_p++ = c;
        };
        switch (b) {
            case '\b':
                return named('b');
            case '\t':
                return named('t');
            case '\n':
                return named('n');
            case '\f':
                return named('f');
            case '\r':
                return named('r');
            case '"':
                return named('"');
            case '\\':
                return named('\\');
            default:
                break;
        }
        if (b < 0x20) {
            static constexpr char kHex[] = "0123456789abcdef";
            Copy("\\u00");
            *m_p++ = kHex[b >> 4];
            *m_p++ = kHex[b & 0xF];
        } else {
            *m_p++ = static_cast<char>(b);
        }
    }
    template <typename T>
    void Number(T v) {
        Reserve(24);
        Comma();
        m_p = std::to_chars(m_p, m_p + 24, v).ptr;
        m_comma = true;
    }
    void Serialized(const json& value) {
        Reserve(1);
        Comma();
        m_serializer.dump(value, false, false, 0);
        m_comma = true;
    }

    std::string& m_out;
    char* m_p = nullptr;
    char* m_end = nullptr;
    // Replacing, not throwing: a host's bad bytes must not stop the loop.
    nlohmann::detail::serializer<json> m_serializer{std::make_shared<CAdapter>(*this), ' ',
                                                    nlohmann::detail::error_handler_t::replace};
    json m_scratch = std::string();
    std::string& m_scratchText = *m_scratch.get_ptr<std::string*>();
    bool m_comma = false;  // a member or element is written in the innermost open object or array
};

}  // namespace qvbridge
