// CheckForEsSync over a build of 200,000 metadata rows that the index already
// holds: rows checked per second (rows_per_s) and the peak memory of the process
// (peak_rss_kb). The index is loaded through the Elasticsearch test server's bulk
// control entry, so the run measures the check and not the loading.
//
// Needs the servers the tests use: ZQ_TEST_PGHOST, ZQ_TEST_PGPORT, ZQ_TEST_PGUSER,
// ZQ_TEST_PGPASSWORD and ZQ_TEST_ES_URL (the Elasticsearch test server).

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "mavrolet/pgdeploy/ServersSwissKnife.h"
#include "torvane/behavior/CheckForEsSync.h"

#include "BenchServers.h"

namespace {

constexpr int kRows = 200000;
// With 200,000 rows this makes ten bulk requests, which bounds the size of each request body held
// in memory.
constexpr int kBulkDocs = 20000;

using zqbench::Env;
using zqbench::Parameters;

// Returning the full size tells libcurl that the data was consumed; a smaller count would fail the
// transfer. Without a callback libcurl would write each response to stdout, into the benchmark's
// report.
size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

// One request to the Elasticsearch test server (credentials in the URL); true on 2xx.
bool EsSend(const char* method, const std::string& path, const std::string& body) {
  CURL* curl = curl_easy_init();
  if (!curl) return false;
  const std::string url = Env("ZQ_TEST_ES_URL") + path;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // libcurl keeps only the pointer here, so body must stay alive until curl_easy_perform returns.
  // Setting it also makes DELETE carry a body, an empty one.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, long(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
  long status = 0;
  const bool sent = curl_easy_perform(curl) == CURLE_OK;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  // Integer division keeps the class of the status: 201 gives 2 and passes, 404 gives 4 and fails.
  // With no response the status stays 0.
  return sent && status / 100 == 2;
}

// Seven digits padded with zeros, as lpad does in the fixture's SQL: 42 gives part0000042 on both
// sides. Change both together, or the index and the table no longer hold the same ids.
std::string PartId(int i) {
  char text[32];
  std::snprintf(text, sizeof text, "part%07d", i);
  return text;
}

// The build database and the index, made once and removed at the end.
struct Fixture {
  zq::deployment::ServersSwissKnife knife;
  // The process id keeps concurrent runs apart. The database, the index and the river entry all
  // share this name.
  std::string name = "bench_sync_" + std::to_string(::getpid());
  bool ready = false;

  Fixture() {
    // The chain stops at the first step that fails and leaves ready false, so the bulk loop below
    // sends nothing.
    ready = knife.createPgDb(Parameters(name)) &&
            knife.runPgCommandes(Parameters(name),
                                 "CREATE SCHEMA \"Metadata\";"
                                 "CREATE TABLE \"Metadata\".\"Parts\" (docid text NOT NULL, ts int8);"
                                 "CREATE TABLE \"Metadata\".\"Links\" (linkname text NOT NULL, ts int8);"
                                 "CREATE TABLE \"Metadata\".\"AttachedDocuments\" (attacheddocname text NOT NULL, ts int8);"
                                 "CREATE TABLE \"Metadata\".\"ProjectDocuments\" (docid text NOT NULL, ts int8);"
                                 "INSERT INTO \"Metadata\".\"Parts\" SELECT 'part' || lpad(i::text, 7, '0'), i"
                                 " FROM generate_series(0, " + std::to_string(kRows - 1) + ") AS i;") &&
            EsSend("PUT", "/" + name, "{}") &&
            EsSend("PUT", "/_river/" + name + "/_meta", "{\"type\":\"bench\",\"couchdb\":{\"mappingrevision\":\"r1\"}}");
    // Batches start at 0, 20000 and so on up to 180000; a failed one clears ready and ends the
    // loop.
    for (int first = 0; ready && first < kRows; first += kBulkDocs) {
      std::string body = "{\"index\":\"" + name + "\",\"type\":\"partmetadata\",\"docs\":[";
      for (int i = first; i < first + kBulkDocs && i < kRows; ++i) {
        if (i != first) body += ",";
        // ts equals the row number, as in the Parts rows inserted above.
        body += "{\"_id\":\"" + PartId(i) + "\",\"_source\":{\"ts\":" + std::to_string(i) + ",\"type\":\"partmetadata\"}}";
      }
      ready = EsSend("POST", "/_zqtest/bulk", body + "]}");
    }
  }
  // Runs after a partly failed setup too, so the results of these calls are ignored.
  ~Fixture() {
    EsSend("DELETE", "/_river/" + name, "");
    EsSend("DELETE", "/" + name, "");
    knife.dropPgDb(Parameters(name));
  }
};

Fixture* gFixture = nullptr;

void BM_CheckForEsSync(benchmark::State& state) {
  if (!gFixture->ready) {
    state.SkipWithError("the build database or the index could not be made");
    return;
  }
  // Made outside the timed loop and shared by all iterations.
  vk::http::HttpConnection connection{std::vector<std::string>()};
  const vk::elasticsearch::ESConnectionParameters es(Env("ZQ_TEST_ES_URL"));
  for (auto _ : state) {
    zq::proxy::CheckForEsSync check;
    if (check.checkForSync(gFixture->name, gFixture->name, Parameters("postgres"), connection, es, 600000) !=
        zq::proxy::CheckForEsSync::Synced) {
      state.SkipWithError(("not synced: " + check.getLastWaitReasonOrError()).c_str());
      return;
    }
  }
  // The rate multiplies kRows by the iterations: 4 iterations in 2 seconds give 400,000 rows per
  // second.
  state.counters["rows_per_s"] = benchmark::Counter(kRows, benchmark::Counter::kIsIterationInvariantRate);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // This is the peak since the process started, so it includes building the bulk bodies.
  state.counters["peak_rss_kb"] = double(usage.ru_maxrss);
}
// Wall-clock time counts the waiting on the servers, which CPU time of this process would miss.
BENCHMARK(BM_CheckForEsSync)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (Env("ZQ_TEST_PGHOST").empty() || Env("ZQ_TEST_PGPORT").empty() || Env("ZQ_TEST_ES_URL").empty()) {
    std::fprintf(stderr,
                 "bench_sync_check needs the test servers: set ZQ_TEST_PGHOST, ZQ_TEST_PGPORT, ZQ_TEST_PGUSER,"
                 " ZQ_TEST_PGPASSWORD and ZQ_TEST_ES_URL\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  // A local of main, so its destructor cleans up the servers on return, after the benchmarks have
  // used it through gFixture.
  Fixture fixture;
  gFixture = &fixture;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
