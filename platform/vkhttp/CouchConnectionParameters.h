#pragma once

#include <string>

#include "vksystem/Url.h"
#include "vksystem/vkExport.h"

namespace vk {
namespace couch {

// The address of a CouchDB server with its credentials: a vk::Url and nothing more.
// Names become path segments through vk::Url's one-segment encoding, so a database
// or document name can never add a segment or a query ("/" goes out as %2F).
class VK_API CouchConnectionParameters : public vk::Url {
 public:
  CouchConnectionParameters() = default;
  CouchConnectionParameters(const vk::Url& url) : vk::Url(url) {}  // NOLINT: a server URL is one
  explicit CouchConnectionParameters(const std::string& text) : vk::Url(text) {}
  CouchConnectionParameters(const CouchConnectionParameters&) = default;
  CouchConnectionParameters& operator=(const CouchConnectionParameters&) = default;
  // Out of line: the class's vtable and type information then live with its
  // other members, in the one library that exports them.
  ~CouchConnectionParameters() override;

  // The server address with one segment appended: a database name or a server
  // resource ("_replicate", "_replicator", "_active_tasks", "_all_dbs").
  vk::Url toDatabaseUrl(const std::string& name, const QueryList& query = QueryList()) const;

  // /database/document, or the database itself when `documentId` is empty. A
  // leading "_design/" or "_local/" of the id stays literal and the rest is one
  // segment; any other id is one segment ("_security" included).
  // An empty database name (in either call), or an id that is only "_design/" or
  // "_local/", gives an invalid Url (see vk::Url::toUrl): a request on it fails
  // with status 0 and is never sent.
  vk::Url toDocumentUrl(const std::string& database, const std::string& documentId,
                        const QueryList& query = QueryList()) const;
};

}  // namespace couch
}  // namespace vk
