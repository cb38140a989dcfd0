/*
 * Turns database names and document ids into request URLs by handing path segments to
 * vk::Url::toUrl.
 */
#include "vkhttp/CouchConnectionParameters.h"

#include <vector>

namespace vk {
namespace couch {

CouchConnectionParameters::~CouchConnectionParameters() = default;

vk::Url CouchConnectionParameters::toDatabaseUrl(const std::string& name, const QueryList& query) const {
  return toUrl(name, query);
}

vk::Url CouchConnectionParameters::toDocumentUrl(const std::string& database, const std::string& documentId,
                                                 const QueryList& query) const {
  if (documentId.empty()) return toUrl(database, query);
  for (const char* prefix : {"_design/", "_local/"}) {
    const std::string literal(prefix);
    // The id "_design/a/b" in database db gives the segments db, _design and a/b: only the slash
    // after the prefix separates segments, the later one is encoded.
    if (documentId.compare(0, literal.size(), literal) == 0) {
      return toUrl(std::vector<std::string>{database, literal.substr(0, literal.size() - 1),
                                            documentId.substr(literal.size())},
                   query);
    }
  }
  return toUrl(std::vector<std::string>{database, documentId}, query);
}

}  // namespace couch
}  // namespace vk
