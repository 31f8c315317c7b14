// The model quorvantis-host runs when it is given none: a few tracks with banks and performances, plug-ins
// with programs, and parameters whose display texts and labels change with their value. models/demo.json
// holds the same model as a file.
#pragma once

#include "host_data.h"

CHostData DemoModel();
