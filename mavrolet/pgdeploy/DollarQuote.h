#pragma once

#include <string>

namespace zq {
namespace deployment {

// The body in dollar quotes ("$tag$" + body + "$tag$") under a tag chosen so that it
// occurs nowhere in the body, nor across the body's end: no text inside the body
// (an inserted login or password among it) can end the quoted text early. Thread
// safe.
std::string DollarQuoted(const std::string& body);

}  // namespace deployment
}  // namespace zq
