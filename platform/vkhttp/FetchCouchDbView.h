#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "vkhttp/CouchConnectionParameters.h"
#include "vkhttp/HttpConnection.h"
#include "vksystem/vkVariant.h"

namespace vk {
namespace couch {

// Called once per row, in the view's order, with the row's "id", "key" and "value"
// (null when the row has none). Return false to stop the walk.
typedef bool (*CouchDbViewRowCallback)(const vkVariant& id, const vkVariant& key, const vkVariant& value,
                                       void* user);

// Reads a view of a design document: GET /database/_design/design/_view/view, or,
// when `keys` is given, a POST with {"keys":[...]} that asks for the rows of exactly
// those keys. `limit` >= 0 adds ?limit=N (-1: all rows); limit 0 asks for no row,
// which still brings the view's index up to date. `timeoutMs` bounds the whole
// request; 0 (or less) means the library default,
// HttpConnection::ConnectionParameters::kDefaultRequestTimeoutSec (300 s).
// `cancel` (may be null) ends the request, or the walk, when it turns true; it is
// read atomically, and a thread that sets it must store it atomically
// (vk::SetCancelFlag, vksystem/vkCancelFlag.h). `maxAnswerBytes` bounds the
// headers and an error answer's body, as HttpConnection::ConnectionParameters::
// maxAnswerBytes does, and also the bytes of one row (those before the first row,
// between two rows and after the last count as well): past it the call fails, and
// the connection's last error is "a row of the answer is larger than <N> bytes".
//
// True when the view was read, also when the callback stopped the walk early.
// False when the request failed (no answer, a non-2xx status, a missing database,
// design document or view), the answer has no "rows" array or is not valid JSON,
// `cancel` was set, or a row went past the bound. Rows are handed out as they
// arrive, so that memory stays bounded by one row whatever the view's size: a
// call that fails part way through the answer (a time-out, a cut or malformed
// body, a cancel, a row too large) may have called the callback for the rows
// before the fault.
// Uses `connection` on the caller's thread.
bool FetchCouchDbView(vk::http::HttpConnection& connection, const CouchConnectionParameters& parameters,
                      const std::string& database, const std::string& design, const std::string& view,
                      const std::vector<std::string>* keys, CouchDbViewRowCallback rowCallback, void* user,
                      int limit, int timeoutMs, const bool* cancel,
                      size_t maxAnswerBytes = vk::http::HttpConnection::ConnectionParameters::kDefaultMaxAnswerBytes);

}  // namespace couch
}  // namespace vk
