#pragma once

// Internal to vkjson: every rapidjson header vkjson uses, included in one place.
//
// rapidjson 1.1's internal stack starts as a null pointer and computes null + size
// before its first allocation (fixed upstream after 1.1). That works on every
// compiler we use but is undefined behaviour, and clang's sanitizer stops on it, so
// that one check is off for rapidjson's own functions. Our code keeps it.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((no_sanitize("pointer-overflow"))), apply_to = function)
#endif

#include <rapidjson/encodings.h>
#include <rapidjson/error/error.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/rapidjson.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#if defined(__clang__)
#pragma clang attribute pop
#endif
