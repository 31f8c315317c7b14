// The network library's interface: include this one header.
#pragma once

#include "chai/enums.h"
#include "chai/factory.h"
#include "chai/handlers.h"
#include "chai/messages.h"
#include "chai/objects.h"
#include "chai/types.h"
