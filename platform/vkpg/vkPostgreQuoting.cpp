#include "vkpg/vkPostgreQuoting.h"

#include <cstring>

namespace vkPgDb {

namespace {

std::string UpToNul(const std::string& text) { return std::string(text.c_str(), std::strlen(text.c_str())); }

std::string Quoted(const std::string& text, char quote, bool escapeBackslashes) {
  std::string out(1, quote);
  for (char c : text) {
    if (c == quote || (escapeBackslashes && c == '\\')) out += c;
    out += c;
  }
  out += quote;
  return out;
}

}  // namespace

std::string ToQuottedAndEscapedString(const std::string& text) {
  const std::string value = UpToNul(text);
  const bool hasBackslash = value.find('\\') != std::string::npos;
  return hasBackslash ? " E" + Quoted(value, '\'', true) : Quoted(value, '\'', false);
}

std::string QuotedIdentifier(const std::string& name) { return Quoted(UpToNul(name), '"', false); }

}  // namespace vkPgDb
