#pragma once

#include <string>

#include "vksystem/vkVariant.h"

namespace vk {

// Settings files in ini form, read into and written from a variant map.
//
// The members of the section "[General]" are the map's top-level members; every
// other section "[name]" is a top-level member "name" holding a map of the
// section's members. A line is a section header, "key=value" (the key is what
// precedes the first "="; the value is taken as it stands, blanks included), a
// comment (first character ";" or "#") or empty. In values a backslash, a line feed
// and a carriage return are written "\\", "\n" and "\r", so any text round-trips.
// Every value reads back as text.
//
// Both functions are thread safe; two writers of one file are not guarded against.

// Replaces `out` by the file's content. False, with `out` empty, when the file
// cannot be read or holds a line of no kind above.
bool LoadIniFile(const std::string& path, vkVariant::vkVariantMapImpl& out);

// Writes `settings` to the file. With `merge` true the file's members that the map
// does not name survive: the file is read first (a file that exists but cannot be
// read fails the save, so it is never clobbered), then each top-level member of the
// map replaces the file's member of that name, a section member by member; with
// `merge` false the file holds exactly the map. Values are written in their text
// form (vkVariant::toString). Refused (false, file untouched): a value inside a
// section that is a map or a list, a top-level list, a key that is empty, starts
// with "[", ";" or "#" or holds "=" or a line end, and a section named "General" or
// holding "]" or a line end. The new content is written to a private temporary file
// (mode 0600, vkAtomicFile) in the same folder that, flushed to disk, then replaces
// the file, so a reader sees the old file or the new one, never half of it, even
// after a crash; the caller sets the final rights.
bool SaveIniFile(const std::string& path, const vkVariant::vkVariantMapImpl& settings, bool merge);

}  // namespace vk
