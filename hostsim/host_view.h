// The host's own view of its state, as the "show" command prints it (UTF-8).
#pragma once

#include <string>

#include "host_data.h"

std::string DescribeModel(const CHostData& data);
