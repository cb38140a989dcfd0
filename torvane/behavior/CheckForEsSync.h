#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "torvane/TorvaneExport.h"
#include "vkhttp/ESConnectionParameters.h"
#include "vkhttp/HttpConnection.h"
#include "vkpg/vkPostgreConnectionParameters.h"

namespace zq {
namespace proxy {

// Tells whether a project's Elasticsearch index holds the current metadata of one
// build: every row with a "ts" of the build's "AttachedDocuments", "Links",
// "Parts" and "ProjectDocuments" must be in the index under its id with an index
// "ts" at least as large. The river fills the index on its own time, so the check
// is resumed: the caller calls checkForSync again until it is not Waiting. Rows
// confirmed once are not asked for again; a change of the river's mapping revision
// starts everything afresh. While it waits, the time-out counts from the last move
// of the river's sequence, and once per wait, past half the time-out, the index is
// refreshed.
//
// Pages follow the id columns in the build database's order and are merged with
// the index's answer in byte order: build databases sort text by its bytes, so
// both agree. One object per check, one thread at a time; it owns no connection.
class TORVANE_API CheckForEsSync {
 public:
  enum SyncResult { Synced = 1, Waiting = 2, Failed = 3, TimedOut = 4 };

  struct TORVANE_API tTableCheck {
    tTableCheck(const std::string& table, const std::string& column);
    std::string query;    // the page query: ids after $1, with a "ts", 10000 at most
    std::string lastKey;  // the last id confirmed; empty: from the first row
    bool done;            // a page came back empty
  };

  CheckForEsSync();

  // Every table from its first row, no mapping revision, no wait running. The last
  // reason stays.
  void reset();
  std::string getLastWaitReasonOrError() const { return lastWaitReasonOrError; }
  // One compact JSON object about the index and the river, for log lines.
  std::string getDebugIndexInfoString(vk::http::HttpConnection& es,
                                      const vk::elasticsearch::ESConnectionParameters& esParameters,
                                      const std::string& index);
  SyncResult checkForSync(const std::string& project, const std::string& buildDatabase,
                          const vkPgDb::vkPostgreConnectionParameters& pg, vk::http::HttpConnection& es,
                          const vk::elasticsearch::ESConnectionParameters& esParameters, uint32_t timeoutMs);

 private:
  SyncResult wait(const std::string& project, vk::http::HttpConnection& es,
                  const vk::elasticsearch::ESConnectionParameters& esParameters, uint32_t timeoutMs);

  int64_t waitStartMs;
  std::vector<tTableCheck> tables;
  std::string mappingRevision;
  std::string lastWaitReasonOrError;
  uint64_t lastRiverSeq;
  bool refreshPending;
};

}  // namespace proxy
}  // namespace zq
