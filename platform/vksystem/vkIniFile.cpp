/*
 * Turns ini text into a nested variant map and back. Loading reads the whole file, walks it line
 * by line and keeps a pointer to the map that receives the values, which is the top level until a
 * section header moves it. Saving optionally merges the settings into what the file already holds,
 * builds the complete text in memory and only then replaces the file, so a refusal comes before
 * the file is touched. The validity checks refuse names that the loader would read back as
 * something else.
 */
#include "vksystem/vkIniFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "vksystem/vkAtomicFile.h"
#include "vksystem/vkFile.h"

namespace vk {

namespace {

const char kGeneral[] = "General";

std::string escaped(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

// Works in one pass from the left, taking each backslash together with the next character, so two
// backslashes followed by n give one backslash and the letter n, not a line feed. A backslash at
// the very end has no partner and is kept.
std::string unescaped(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      const char next = value[++i];
      out += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
    } else {
      out += value[i];
    }
  }
  return out;
}

bool validKey(const std::string& key) {
  return !key.empty() && key[0] != '[' && key[0] != ';' && key[0] != '#' &&
         key.find_first_of("=\n\r") == std::string::npos;
}

// A map named General would be read back as top-level members.
bool validSection(const std::string& name) {
  return !name.empty() && name != kGeneral && name.find_first_of("]\n\r") == std::string::npos;
}

// The "key=value" lines of the members that are not maps; maps are skipped when
// they are sections (top level) and refused inside a section.
bool appendValues(const vkVariant::vkVariantMapImpl& members, bool topLevel, std::string& text) {
  for (const auto& member : members) {
    if (member.second.isMap() && topLevel) continue;
    if (member.second.isMap() || member.second.isList() || !validKey(member.first)) return false;
    text += member.first + "=" + escaped(member.second.toString()) + "\n";
  }
  return true;
}

bool writeReplacing(const std::string& path, const std::string& text) {
  vkAtomicFile file;
  return file.create(path, ".", true, 0600) && file.write(text.data(), text.size()) && file.commit();
}

}  // namespace

bool LoadIniFile(const std::string& path, vkVariant::vkVariantMapImpl& out) {
  out.clear();
  std::string content;
  if (!ReadWholeFile(path, content)) return false;
  vkVariant::vkVariantMapImpl* section = &out;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    std::string line = content.substr(start, end - start);
    start = end + 1;
    // Accepts CR LF line ends. Values written by escaped lose nothing here, since their own
    // carriage returns are stored as a backslash and r.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      if (line.size() < 3 || line.back() != ']') {
        out.clear();
        return false;
      }
      const std::string name = line.substr(1, line.size() - 2);
      section = name == kGeneral ? &out : &out.editAsType(name, vkVariant::vkVariantMapImpl());
      continue;
    }
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos || equals == 0) {
      out.clear();
      return false;
    }
    (*section)[line.substr(0, equals)] = vkVariant(unescaped(line.substr(equals + 1)));
  }
  return true;
}

bool SaveIniFile(const std::string& path, const vkVariant::vkVariantMapImpl& settings, bool merge) {
  vkVariant::vkVariantMapImpl content;
  // A missing file is no error for a merge, which then starts from an empty map.
  if (merge && ::access(path.c_str(), F_OK) == 0 && !LoadIniFile(path, content)) return false;
  for (const auto& member : settings) {
    if (member.second.isMap() && content[member.first].isMap()) {
      for (const auto& inner : member.second.asMap()) content[member.first].asMap()[inner.first] = inner.second;
    } else {
      content[member.first] = member.second;
    }
  }

  std::string text;
  bool hasGeneral = false;
  for (const auto& member : content) hasGeneral = hasGeneral || !member.second.isMap();
  if (hasGeneral) text += "[General]\n";
  // Top-level values must precede the section headers, because the loader gives each value to the
  // last header above it.
  if (!appendValues(content, true, text)) return false;
  for (const auto& member : content) {
    if (!member.second.isMap()) continue;
    if (!validSection(member.first)) return false;
    text += "[" + member.first + "]\n";
    if (!appendValues(member.second.asMap(), false, text)) return false;
  }
  return writeReplacing(path, text);
}

}  // namespace vk
