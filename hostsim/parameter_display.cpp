#include "parameter_display.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

bool Fail(std::string* why, const char* text) {
    if (why != nullptr) {
        *why = text;
    }
    return false;
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Maps 0..1 onto min..max. With min 20 and max 20000, a value of 0.5 gives 10010 linearly and
// about 632.5 logarithmically; the logarithmic form needs nonzero limits of the same sign.
double Scaled(const CDisplaySegment& segment, double value) {
    if (segment.logarithmic) {
        return segment.min * std::pow(segment.max / segment.min, value);
    }
    return segment.min + value * (segment.max - segment.min);
}

// The format has been checked to hold one floating-point conversion and nothing else to convert.
void FormatValue(char (&field)[TextFieldSize], const std::string& format, double value) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int written = std::snprintf(field, TextFieldSize, format.c_str(), value);
#pragma GCC diagnostic pop
    if (written < 0) {
        field[0] = '\0';
    }
}

}  // namespace

// Walks each conversion in printf order: flags, width, precision, letter. "%05.1f%%" passes with
// one conversion, since "%%" prints a percent sign and takes no argument.
bool IsDisplayFormat(std::string_view format, std::string* why) {
    int conversions = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') {
            continue;
        }
        ++i;
        if (i < format.size() && format[i] == '%') {
            continue;
        }
        while (i < format.size() && std::strchr("-+ 0#", format[i]) != nullptr) {
            ++i;
        }
        for (int digits = 0; i < format.size() && IsDigit(format[i]); ++digits, ++i) {
            // Reached only when a third digit follows, so "%12f" passes and "%100f" fails; this
            // bounds the padding a format can ask for.
            if (digits == 2) {
                return Fail(why, "a width of more than two digits");
            }
        }
        if (i < format.size() && format[i] == '.') {
            ++i;
            for (int digits = 0; i < format.size() && IsDigit(format[i]); ++digits, ++i) {
                if (digits == 2) {
                    return Fail(why, "a precision of more than two digits");
                }
            }
        }
        // Length modifiers and "*" end up here too and are refused, as they would make snprintf
        // expect other arguments than one double.
        if (i >= format.size() || std::strchr("fFeEgG", format[i]) == nullptr) {
            return Fail(why, "a conversion other than one of %f %F %e %E %g %G");
        }
        ++conversions;
    }
    if (conversions != 1) {
        return Fail(why, "not exactly one conversion of the value (e.g. \"%.1f\")");
    }
    return true;
}

std::vector<CDisplaySegment> StepDisplay(const std::vector<std::string>& texts) {
    std::vector<CDisplaySegment> segments;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        CDisplaySegment segment;
        segment.text = texts[i];
        segment.below =
            i + 1 == texts.size() ? 1.0 : static_cast<double>(i + 1) / static_cast<double>(texts.size());
        segments.push_back(std::move(segment));
    }
    return segments;
}

// Takes the first segment whose upper bound lies above the value, so the segments must be in
// ascending order. With bounds 0.5 and 1.0, a value of 0.5 falls in the second, and 1.0 gets the
// last as well.
const CDisplaySegment* DisplaySegmentOf(const CHostParameter& parameter, double value) {
    if (parameter.display.empty()) {
        return nullptr;
    }
    for (const CDisplaySegment& segment : parameter.display) {
        if (value < segment.below) {
            return &segment;
        }
    }
    return &parameter.display.back();
}

std::string_view FormatParameter(const CHostParameter& parameter, char (&display)[TextFieldSize]) {
    const CDisplaySegment* segment = DisplaySegmentOf(parameter, parameter.value);
    if (segment == nullptr) {
        std::snprintf(display, TextFieldSize, "%.3f", parameter.value);
        return parameter.label;
    }
    // Fixed text wins over a format; with neither, the display is empty.
    if (!segment->text.empty() || segment->format.empty()) {
        std::size_t length = std::min<std::size_t>(segment->text.size(), TextFieldSize - 1);
        std::memcpy(display, segment->text.data(), length);
        display[length] = '\0';
    } else {
        FormatValue(display, segment->format, Scaled(*segment, parameter.value));
    }
    // A segment's label replaces the parameter's even when it is empty. The view points into the
    // parameter, which must outlive it.
    return segment->label ? std::string_view(*segment->label) : std::string_view(parameter.label);
}

std::string DisplayText(const CHostParameter& parameter) {
    char field[TextFieldSize];
    FormatParameter(parameter, field);
    return field;
}

// The formatted text is discarded; the returned view does not refer to the local buffer.
std::string_view DisplayLabel(const CHostParameter& parameter) {
    char field[TextFieldSize];
    return FormatParameter(parameter, field);
}
