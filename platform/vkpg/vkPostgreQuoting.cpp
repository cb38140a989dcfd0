#include "vkpg/vkPostgreQuoting.h"

namespace vkPgDb {

namespace {

bool HoldsNul(const std::string& text) { return text.find('\0') != std::string::npos; }

// The text between its quotes: each quote doubled, each backslash doubled when the
// form reads backslashes as escapes, and each NUL written as the escape `nulEscape`,
// which the server refuses (it stores no NUL in a name or a text).
std::string Quoted(const std::string& text, char quote, bool escapeBackslashes, const char* nulEscape) {
  std::string out(1, quote);
  for (char c : text) {
    if (c == '\0') {
      out += nulEscape;
      continue;
    }
    if (c == quote || (escapeBackslashes && c == '\\')) out += c;
    out += c;
  }
  out += quote;
  return out;
}

}  // namespace

std::string ToQuottedAndEscapedString(const std::string& text) {
  const bool escaped = HoldsNul(text) || text.find('\\') != std::string::npos;
  return escaped ? " E" + Quoted(text, '\'', true, "\\000") : Quoted(text, '\'', false, "");
}

std::string QuotedIdentifier(const std::string& name) {
  if (!HoldsNul(name)) return Quoted(name, '"', false, "");
  return " U&" + Quoted(name, '"', true, "\\0000");
}

std::string DollarQuoted(const std::string& body) {
  // Letters and digits only, not starting with a digit: a valid tag. The server ends
  // the body at the first occurrence of the tag, which may begin inside the body
  // (a body ending in "$zq" followed by "$zq$"), hence the search in body + tag.
  std::string tag = "$zq$";
  for (unsigned n = 1; (body + tag).find(tag) != body.size(); ++n) tag = "$zq" + std::to_string(n) + "$";
  return tag + body + tag;
}

}  // namespace vkPgDb
