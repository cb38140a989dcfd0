#pragma once

#include <string>
#include <vector>

namespace zq {
namespace deployment {

// Fills the markers "%1" .. "%9" of a template (a schema script, a statement or a
// document template) in one left-to-right pass: "%" followed by the digit n is
// replaced by values[n - 1]. Inserted text is never scanned again, so a value that
// itself holds "%2" arrives unchanged. A marker the template lacks is no error; a
// marker without a value ("%0", or a digit beyond the values) and every other "%"
// stay as they are. Thread safe.
std::string SubstituteMarkers(const std::string& templateText, const std::vector<std::string>& values);

}  // namespace deployment
}  // namespace zq
