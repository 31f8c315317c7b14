/*
 * Defines the one application object that the header declares.
 */
#include "host/quorvantis_app.h"

CQuorvantisApp theApp;
