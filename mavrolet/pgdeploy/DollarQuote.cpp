#include "mavrolet/pgdeploy/DollarQuote.h"

namespace zq {
namespace deployment {

std::string DollarQuoted(const std::string& body) {
  // Letters and digits only, not starting with a digit: a valid tag. The server ends
  // the body at the first occurrence of the tag, which may begin inside the body
  // (a body ending in "$zq" followed by "$zq$"), hence the search in body + tag.
  std::string tag = "$zq$";
  for (unsigned n = 1; (body + tag).find(tag) != body.size(); ++n) tag = "$zq" + std::to_string(n) + "$";
  return tag + body + tag;
}

}  // namespace deployment
}  // namespace zq
