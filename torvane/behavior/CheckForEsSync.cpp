/*
 * Compares a build's PostgreSQL rows page by page with the hits Elasticsearch returns for the same
 * ids, and stops at the first id that is missing or older there. A call of checkForSync first
 * looks at the river's mapping revision, then goes on from the lastKey saved for each table, so
 * progress survives between calls. A gap hands over to wait(), which chooses between Waiting and
 * TimedOut by the clock, sequence and refresh flag that reset() puts back.
 */
#include "torvane/behavior/CheckForEsSync.h"

#include <limits>
#include <map>

#include "mavrolet/metadata/MetadataSwissKnife.h"
#include "torvane/behavior/ProjectVersions.h"
#include "vkhttp/HttpHelpers.h"
#include "vkjson/Json2Variant.h"
#include "vkpg/vkPostgreConnection.h"
#include "vkpg/vkPostgreSynchronousBinaryQuery.h"
#include "vksystem/vkLogObject.h"
#include "vksystem/vkStringUtils.h"
#include "vksystem/vkSystemUtils.h"

namespace zq {
namespace proxy {

namespace helpers = vk::http::HttpHelpers;
using Map = vk::vkVariant::vkVariantMapImpl;
using List = vk::vkVariant::vkVariantListImpl;

namespace {

// Marks that no wait clock is running. wait() tests for it before subtracting waitStartMs from the
// current time, since subtracting the smallest int64_t could overflow.
constexpr int64_t kNoWait = std::numeric_limits<int64_t>::min();

std::string number(int64_t value) { return vk::vkStringUtils::fromUInt64(static_cast<unsigned long>(value), 1); }

std::string notFound(const std::string& id) { return "Wait for Document '" + id + "' (not found in index)"; }

}  // namespace

// The ascending order and the "> $1" belong together: the last id of a page, bound as $1, makes
// the next page start right behind it. Table and column go into the text as they stand, so they
// must be fixed names like those in the constructor below.
CheckForEsSync::tTableCheck::tTableCheck(const std::string& table, const std::string& column)
    : query("SELECT " + column + ", ts FROM \"Metadata\".\"" + table + "\" WHERE (" + column +
            " > $1) AND (ts IS NOT NULL) ORDER BY " + column + " LIMIT 10000"),
      done(false) {}

CheckForEsSync::CheckForEsSync() : waitStartMs(kNoWait), lastRiverSeq(0), refreshPending(true) {
  tables.emplace_back("AttachedDocuments", "attacheddocname");
  tables.emplace_back("Links", "linkname");
  tables.emplace_back("Parts", "docid");
  tables.emplace_back("ProjectDocuments", "docid");
  // Replaces the values of the initializer list, lastRiverSeq included, so a new object and a
  // reset one begin in the same state.
  reset();
}

void CheckForEsSync::reset() {
  for (tTableCheck& table : tables) {
    table.lastKey.clear();
    table.done = false;
  }
  mappingRevision.clear();
  lastRiverSeq = std::numeric_limits<uint64_t>::max();
  waitStartMs = kNoWait;
  refreshPending = true;
}

std::string CheckForEsSync::getDebugIndexInfoString(vk::http::HttpConnection& es,
                                                    const vk::elasticsearch::ESConnectionParameters& esParameters,
                                                    const std::string& index) {
  Map info;
  info["es_river_seq"] = vk::vkVariant(static_cast<int64_t>(lastRiverSeq));
  info["mapping_rev"] = vk::vkVariant(mappingRevision);
  // Each failed request adds its message here while the fields of the other are still reported, so
  // a partly reachable server gives a partial object.
  List errors;

  Map health;
  helpers::HttpResult healthResult;
  if (helpers::HttpGetJson(es, esParameters.toUrl(std::vector<std::string>{"_cluster", "health", index}), health,
                           healthResult, nullptr)) {
    const auto status = health.find("status");
    info["status"] = vk::vkVariant(status == health.end() ? std::string("unknown") : status->second.toString());
    const auto shards = health.find("active_primary_shards");
    info["shard"] = vk::vkVariant(
        static_cast<int64_t>(shards == health.end() ? -1 : static_cast<int32_t>(shards->second.toInteger())));
  } else {
    errors.push_back(vk::vkVariant(es.getLastErrorMsg()));
  }

  Map search;
  helpers::HttpResult searchResult;
  if (helpers::HttpGetJson(es, esParameters.toUrl(std::vector<std::string>{index, "_search"}, {{"size", "0"}}), search,
                           searchResult, nullptr)) {
    info["doc"] = search.getValuePath("hits/total", vk::vkVariant(int64_t(-1)));
  } else {
    errors.push_back(vk::vkVariant(es.getLastErrorMsg()));
  }
  if (!errors.empty()) info["http_error"] = vk::vkVariant(errors);

  std::string text;
  vk::json::Json2Variant::Convert(info, text, false);
  return text;
}

CheckForEsSync::SyncResult CheckForEsSync::checkForSync(const std::string& project, const std::string& buildDatabase,
                                                        const vkPgDb::vkPostgreConnectionParameters& pg,
                                                        vk::http::HttpConnection& es,
                                                        const vk::elasticsearch::ESConnectionParameters& esParameters,
                                                        uint32_t timeoutMs) {
  // Must be empty before the merge below, which takes a non-empty text as the sign that it stopped
  // early.
  lastWaitReasonOrError.clear();

  {
    Map meta;
    helpers::HttpResult result;
    helpers::HttpGetJson(es, esParameters.toUrl(std::vector<std::string>{"_river", project, "_meta"}), meta, result,
                         nullptr);
    const std::string revision = meta.getValuePath("_source/couchdb/mappingrevision", vk::vkVariant()).toString();
    // An unchanged revision, even an empty one, leaves the wait clock running, so waiting for a
    // river that does not appear can still time out. reset() clears mappingRevision, so the new
    // value is stored after it.
    if (revision != mappingRevision) {
      reset();
      mappingRevision = revision;
    }
  }
  if (mappingRevision.empty()) {
    lastWaitReasonOrError = "Wait for index/river creation";
    return wait(project, es, esParameters, timeoutMs);
  }

  bool waiting = false;
  {
    // The connection lives only in this block and is gone before wait() sends its own requests to
    // Elasticsearch.
    vkPgDb::vkPostgreConnectionParameters parameters = pg;
    parameters.setDatabaseName(buildDatabase);
    vkPgDb::vkPostgreConnection connection(parameters);
    if (!connection.open(nullptr)) {
      lastWaitReasonOrError = "Fail to open postgres connection " + connection.getLastError();
      return Failed;
    }
    for (tTableCheck& table : tables) {
      // A table is finished only by an empty page: 25000 confirmed rows take pages of 10000, 10000
      // and 5000 and a fourth query that finds nothing. Later calls skip a finished table until
      // reset(). A failure leaves lastKey as it is, so the next call asks for the same page again.
      while (!table.done && !waiting) {
        vkPgDb::vkPostgreSynchronousBinaryQuery query(connection);
        query.setStatement(table.query, {vkPgDb::vkPostgreParamType::Text});
        query.setParameterValueAsText(1, table.lastKey);
        if (!query.exec()) {
          lastWaitReasonOrError = "Postgres query error " + query.getLastErrorMsg();
          return Failed;
        }
        const vkPgDb::vkPostgreResult& rows = query.getResult();
        Map body;
        List& values = body.editAsTypePath("query/ids/values", List());
        body["_source"] = vk::vkVariant("ts");
        std::map<std::string, int64_t> rowTs;
        for (int row = 0; row < rows.getRowCount(); ++row) {
          const std::string id = rows.getValueAsText(row, 0);
          values.push_back(vk::vkVariant(id));
          rowTs.emplace(id, rows.getValueAsInt64(row, 1));
        }
        // Elasticsearch returns ten hits when no size is given; without this, further rows of the
        // page would look missing.
        body["size"] = vk::vkVariant(static_cast<int64_t>(rows.getRowCount()));
        if (rows.getRowCount() == 0) {
          table.done = true;
          break;
        }

        helpers::HttpResult result;
        if (!helpers::HttpPostJson(es, esParameters.toUrl(std::vector<std::string>{project, "_search"}), body, 200,
                                   result, nullptr)) {
          lastWaitReasonOrError =
              "Fail to fetch documents from elastic search index post error " + es.getLastErrorMsg();
          return Failed;
        }
        Map answer;
        if (!vk::json::Json2Variant::Convert(result.getAnswerText(), answer)) {
          lastWaitReasonOrError = "Es search result is not a valid json " + result.getAnswerText();
          return Failed;
        }
        std::map<std::string, int64_t> hitTs;
        for (const vk::vkVariant& hit : answer.editAsTypePath("hits/hits", List())) {
          const Map* fields = hit.mapPtr();
          if (!fields) {
            lastWaitReasonOrError = "Es search result is not a valid json " + result.getAnswerText();
            return Failed;
          }
          // A hit without a ts counts as 0, so a row with a ts above 0 reports it as older.
          int64_t ts = fields->getValuePath("_source/ts", vk::vkVariant(int64_t(-1))).toInteger();
          if (ts < 0) ts = 0;
          const auto id = fields->find("_id");
          hitTs.emplace(id == fields->end() ? std::string() : id->second.toString(), ts);
        }

        // Both in byte order: the first gap or older hit is what the river lacks.
        auto row = rowTs.begin();
        auto hit = hitTs.begin();
        if (hitTs.empty()) {
          lastWaitReasonOrError = notFound(row->first);
          waiting = true;
          break;
        }
        // Walks both maps in step. With rows a:5, b:7, c:3 and hits a:5, c:3, a is confirmed, then
        // b meets c and the reason names b. lastKey is now a, so the next call continues with b. A
        // hit newer than its row passes.
        for (; row != rowTs.end() && hit != hitTs.end(); ++row, ++hit) {
          if (row->first != hit->first) {
            lastWaitReasonOrError = notFound(row->first);
            break;
          }
          if (row->second > hit->second) {
            lastWaitReasonOrError = "Wait for Document '" + row->first + "' (found an older version " +
                                    number(hit->second) + ", was expected at least " + number(row->second) + ")";
            break;
          }
          table.lastKey = row->first;
        }
        // A stop in the merge, rows left after the last hit and hits left after the last row all
        // mean waiting. Otherwise the whole page is confirmed and the loop fetches the next one.
        if (!lastWaitReasonOrError.empty()) {
          waiting = true;
        } else if (row != rowTs.end()) {
          lastWaitReasonOrError = notFound(row->first);
          waiting = true;
        } else if (hit != hitTs.end()) {
          lastWaitReasonOrError = "Wait for something ...";
          waiting = true;
        }
      }
      if (waiting) break;
    }
  }
  if (waiting) return wait(project, es, esParameters, timeoutMs);
  return Synced;
}

CheckForEsSync::SyncResult CheckForEsSync::wait(const std::string& project, vk::http::HttpConnection& es,
                                                const vk::elasticsearch::ESConnectionParameters& esParameters,
                                                uint32_t timeoutMs) {
  uint64_t sequence = 0;
  behavior::RetrieveProjectESRiverSequenceNumber(es, project, esParameters, sequence);
  if (sequence != lastRiverSeq || waitStartMs == kNoWait) {
    waitStartMs = vk::vkSystemUtils::GetTimeBaseMs();
    lastRiverSeq = sequence;
    refreshPending = true;
  }
  if (vk::vkSystemUtils::GetTimeBaseMs() - waitStartMs > static_cast<int64_t>(timeoutMs)) {
    lastWaitReasonOrError += " " + getDebugIndexInfoString(es, esParameters, project);
    return TimedOut;
  }
  // With a timeoutMs of 60000, the first 30000 ms only wait, after that the index is refreshed
  // once, and above 60000 the test before this one returns TimedOut.
  if (!refreshPending || vk::vkSystemUtils::GetTimeBaseMs() - waitStartMs <= static_cast<int64_t>(timeoutMs / 2)) {
    return Waiting;
  }
  vk::vkDebug(nullptr) << "Trigger refresh of index " << project << " to ensure that it is up to date, "
                       << getDebugIndexInfoString(es, esParameters, project);
  // Cleared before the attempt, so a failed refresh is only logged and not repeated until the
  // sequence moves or reset() runs.
  refreshPending = false;
  zq::deployment::MetadataSwissKnife knife(nullptr, vk::couch::CouchConnectionParameters(), &es, esParameters);
  if (!knife.forceRefreshESIndex(project)) vk::vkWarning() << "Fail to refresh es index " << project;
  return Waiting;
}

}  // namespace proxy
}  // namespace zq
