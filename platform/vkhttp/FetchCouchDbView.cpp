#include "vkhttp/FetchCouchDbView.h"

#include "vkhttp/HttpResult.h"
#include "vkhttp/detail/HttpTransfer.h"
#include "vkjson/Json2Variant.h"
#include "vkjson/JsonRowReader.h"
#include "vksystem/vkCancelFlag.h"

namespace vk {
namespace couch {

bool FetchCouchDbView(vk::http::HttpConnection& connection, const CouchConnectionParameters& parameters,
                      const std::string& database, const std::string& design, const std::string& view,
                      const std::vector<std::string>* keys, CouchDbViewRowCallback rowCallback, void* user,
                      int limit, int timeoutMs, const bool* cancel, size_t maxAnswerBytes) {
  vk::Url::QueryList query;
  if (limit >= 0) query.emplace_back("limit", std::to_string(limit));
  const vk::Url url = parameters.toUrl(std::vector<std::string>{database, "_design", design, "_view", view}, query);

  http::detail::Request request;
  http::detail::ApplyParameters(nullptr, request);
  if (timeoutMs > 0) request.requestTimeoutMs = timeoutMs;
  request.cancel = cancel;
  request.maxAnswerBytes = maxAnswerBytes;
  std::string body;
  if (keys) {
    vkVariant::vkVariantListImpl keyList;
    keyList.reserve(keys->size());
    for (const std::string& key : *keys) keyList.emplace_back(key);
    vkVariant::vkVariantMapImpl keysObject;
    keysObject.emplace("keys", vkVariant(std::move(keyList)));
    if (!json::Json2Variant::Convert(keysObject, body)) return false;
    request.method = "POST";
    request.body = body.data();
    request.bodyLength = body.size();
  }

  // The rows are handed out as they arrive, so a large view is never held whole.
  http::HttpHelpers::HttpResult result;
  http::detail::Transfer::Stream stream(connection, url, request, result);
  static const vkVariant kNone;
  bool cancelled = false;
  // The reader asks for more bytes only while the row it builds is unfinished, so
  // the bytes given since the last row belong to the next one (or to the envelope).
  size_t sinceRow = 0;
  bool rowTooLarge = false;
  const bool rowsRead = json::JsonRowReader::Read(
      [&](char* buffer, size_t capacity) -> size_t {
        // One byte past the bound tells a row that is too large from a body that ends.
        const size_t room = maxAnswerBytes - sinceRow;
        const size_t count = stream.read(buffer, room < capacity ? room + 1 : capacity);
        sinceRow += count;
        if (sinceRow <= maxAnswerBytes) return count;
        rowTooLarge = true;
        return 0;
      },
      "rows",
      [&](vkVariant& row) {
        sinceRow = 0;
        if (vk::IsCancelled(cancel)) {
          cancelled = true;
          return false;
        }
        const vkVariant::vkVariantMapImpl* fields = row.mapPtr();
        if (!fields || !rowCallback) return true;
        auto field = [fields](const char* name) -> const vkVariant& {
          const auto found = fields->find(name);
          return found == fields->end() ? kNone : found->second;
        };
        return rowCallback(field("id"), field("key"), field("value"), user);
      });
  if (rowTooLarge) {
    return stream.refuse("a row of the answer is larger than " + std::to_string(maxAnswerBytes) + " bytes");
  }
  if (!stream.finish() || !http::detail::CheckAnswer(result, 0)) return false;
  return rowsRead && !cancelled;
}

}  // namespace couch
}  // namespace vk
