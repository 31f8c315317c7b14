// Symbol export of the network library. Everything else the library offers is reached through virtual calls.
#pragma once

#if defined(_WIN32)
#if defined(CHAI_BUILDING_LIBRARY)
#define CHAI_API __declspec(dllexport)
#else
#define CHAI_API __declspec(dllimport)
#endif
#else
#define CHAI_API __attribute__((visibility("default")))
#endif
