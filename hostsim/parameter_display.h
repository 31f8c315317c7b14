// How the host shows a parameter: the display text and label that follow its value.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <quorvantis/userexit.h>

#include "host_data.h"

// Whether `format` is a display format the host takes: any text with "%%" for a percent sign and exactly
// one floating-point conversion (flags "-+ 0#", a width and a precision of up to two digits each, one of
// f F e E g G). Nothing else reaches the formatter. `why` says what is wrong.
bool IsDisplayFormat(std::string_view format, std::string* why = nullptr);

// The display of a parameter that steps through `texts`: one segment each, evenly spaced over the range
// (the model file's "steps").
std::vector<CDisplaySegment> StepDisplay(const std::vector<std::string>& texts);

// The segment of the parameter's display that shows `value`; null when it has none.
const CDisplaySegment* DisplaySegmentOf(const CHostParameter& parameter, double value);

// Writes the display text of the parameter at its value into a text field (at most 255 characters and a
// zero) and answers the label that goes with it. No allocation.
std::string_view FormatParameter(const CHostParameter& parameter, char (&display)[TextFieldSize]);

// The same as a string, for the host's own view.
std::string DisplayText(const CHostParameter& parameter);
std::string_view DisplayLabel(const CHostParameter& parameter);
