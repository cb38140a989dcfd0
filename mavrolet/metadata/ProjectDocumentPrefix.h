#pragma once

namespace zq {
namespace deployment {

// The first part of the id of every fixed project document of a project database:
// the id is this prefix, ":" and the document's kind ("com.morvanta:projectstatus").
// Stored databases and the document templates of the resource bundle carry ids made
// with it, so it never changes; every part of the system that names a fixed project
// document builds the id from this one constant.
inline constexpr char kProjectDocumentPrefix[] = "com.morvanta";

}  // namespace deployment
}  // namespace zq
