// Dumps and restores one CouchDB database of 20,000 realistic documents with our
// document packs and with the backup tool users pick today (couchbackup and
// couchrestore, run as child processes), and prints documents per second for both,
// their ratios, and the peak memory of this process (the tool's memory is its own).
//
// Needs the test servers, given by the variables the tests use: ZQ_TEST_COUCH_URL
// and ZQ_TEST_PGHOST, ZQ_TEST_PGPORT, ZQ_TEST_PGUSER, ZQ_TEST_PGPASSWORD; and the
// tool, installed with `npm ci` in bench/docpack (ZQ_BENCH_COUCHBACKUP_DIR names
// another folder holding its node_modules).

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "mavrolet/docpack/CouchDocumentPack.h"
#include "mavrolet/metadata/MetadataSwissKnife.h"
#include "mavrolet/pgdeploy/ServersSwissKnife.h"
#include "vkhttp/ESConnectionParameters.h"

#include "BenchServers.h"

namespace {

// Keep this a multiple of 500: the fixture posts a batch only when 500 documents are complete,
// here 20000 / 500 = 40 times.
constexpr int kDocuments = 20000;

using zqbench::Env;
using zqbench::Parameters;

// Builds a new object on each call with just the CouchDB parameters filled in, which is what
// creating and deleting databases here goes through.
zq::deployment::MetadataSwissKnife Knife() {
  return zq::deployment::MetadataSwissKnife(nullptr, vk::couch::CouchConnectionParameters(Env("ZQ_TEST_COUCH_URL")),
                                            nullptr, vk::elasticsearch::ESConnectionParameters());
}

// One POST of a bulk body, with libcurl (the layers stay inside libMavrolet).
bool PostBulk(const std::string& database, const std::string& body) {
  CURL* curl = curl_easy_init();
  if (!curl) return false;
  const std::string url = Env("ZQ_TEST_COUCH_URL") + "/" + database + "/_bulk_docs";
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  // With the size given, libcurl does not look for a terminating null. It does not copy the body
  // either, so the string must outlive curl_easy_perform.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  // The unary plus turns the lambda into a plain function pointer, which the variadic
  // curl_easy_setopt needs. Returning the full count tells libcurl that the reply was consumed;
  // without a callback it would go to stdout.
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) { return size * count; });
  long status = 0;
  const bool sent = curl_easy_perform(curl) == CURLE_OK;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // libcurl refers to this list during the transfer, so it is freed only afterwards.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  // CouchDB answers an accepted _bulk_docs with 201. status stays 0 when no response came.
  return sent && status == 201;
}

// A document of the anchor measurement's shape: `<type>:<16 hex>` ids, an integer
// "ts" near 1.766e15, nested metadata, items and a filler note, about 1 kB of JSON.
std::string MakeDocument(std::mt19937_64& random, std::string& id, int64_t& ts) {
  static const char* const kTypes[] = {"partmetadata", "linkmetadata", "attacheddocument", "projectdocument"};
  const char* type = kTypes[random() % 4];
  // Sixteen hex digits and the terminating null. The zero padding in the format keeps each id
  // suffix at 16 digits, even for small numbers.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(random()));
  id = std::string(type) + ":" + hex;
  ts = 1766000000000000 + static_cast<int64_t>(random() % 1000000000);
  // The JSON is joined without escaping, which works because the inserted pieces are plain
  // letters, digits and simple punctuation. The revision is a number from 1 to 9, a dash and the
  // 16 digits twice, giving the 32 hex digits of a CouchDB revision.
  std::string doc = "{\"_id\":\"" + id + "\",\"_rev\":\"" + std::to_string(1 + random() % 9) + "-" +
                    std::string(hex) + std::string(hex) + "\",\"type\":\"" + type + "\",\"ts\":" +
                    std::to_string(ts) + ",\"metadata\":{\"name\":\"Part " + std::to_string(random() % 100000) +
                    "\",\"revision\":\"" + std::string(1, char('A' + random() % 26)) +
                    "\",\"mass\":" + std::to_string(double(random() % 100000) / 100.0) +
                    ",\"owner\":{\"team\":\"team" + std::to_string(random() % 50) +
                    "\",\"site\":\"site" + std::to_string(random() % 12) + "\"}},\"items\":[";
  // Three to six items, and below a note of 520 to 781 letters, so the documents differ in size.
  const int items = 3 + static_cast<int>(random() % 4);
  for (int i = 0; i < items; ++i) {
    doc += (i ? "," : "") + std::string("{\"key\":\"k") + std::to_string(i) + "\",\"value\":" +
           std::to_string(random() % 1000000) + ",\"flag\":" + (random() % 2 ? "true" : "false") + "}";
  }
  const size_t filler = 520 + random() % 262;
  doc += "],\"note\":\"";
  for (size_t i = 0; i < filler; ++i) doc += char('a' + random() % 26);
  return doc + "\"}";
}

// Owns the databases and the temporary folder shared by the four benchmarks. The constructor
// reports failure by returning early with ready still false; the object then still counts as
// constructed, so the destructor cleans up whatever had been made.
struct Fixture {
  // These names are fixed, and databases carrying them on the test servers are deleted at the
  // start and at the end of a run.
  std::string source = "bench_docpack_source";
  std::string ours = "bench_docpack_ours";
  std::string theirs = "bench_docpack_tool";
  std::string build = "bench_docpack_build";
  std::string dir;
  std::string tool;
  bool ready = false;

  Fixture() {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a string literal.
    char pattern[] = "/tmp/zqbenchpackXXXXXX";
    if (!mkdtemp(pattern)) return;
    dir = pattern;
    const std::string folder = Env("ZQ_BENCH_COUCHBACKUP_DIR").empty() ? std::string(ZQ_BENCH_DOCPACK_DIR)
                                                                        : Env("ZQ_BENCH_COUCHBACKUP_DIR");
    tool = folder + "/node_modules/.bin/";
    // Tested before any database is touched, so a missing tool leaves the servers unchanged.
    if (!std::filesystem::exists(tool + "couchbackup")) {
      std::fprintf(stderr, "couchbackup is not installed: run `npm ci` in %s\n", folder.c_str());
      return;
    }
    // Clears what an interrupted run may have left. The results are ignored, as normally there is
    // nothing to delete.
    for (const std::string& db : {source, ours, theirs}) Knife().deleteCouchDb(db);
    zq::deployment::ServersSwissKnife servers;
    servers.dropPgDb(Parameters(build));
    if (!Knife().createEmptyDb(source) || !servers.createPgDb(Parameters(build))) return;
    std::mt19937_64 random(20261219);
    std::string body, rows;
    for (int i = 0; i < kDocuments; ++i) {
      std::string id;
      int64_t ts = 0;
      // The first document of a batch opens the JSON wrapper and the others add a comma; clearing
      // body after the POST makes the next one open it again. new_edits set to false makes CouchDB
      // store the _rev values as given instead of assigning its own.
      body += (body.empty() ? "{\"new_edits\":false,\"docs\":[" : ",") + MakeDocument(random, id, ts);
      // Unlike body, rows is never cleared: it grows to 20,000 tuples for the single INSERT below.
      // The ids hold only letters, digits and a colon, so they need no SQL quoting.
      rows += (rows.empty() ? "" : ",") + std::string("('") + id + "'," + std::to_string(ts) + ")";
      if ((i + 1) % 500 == 0) {
        if (!PostBulk(source, body + "]}")) return;
        body.clear();
      }
    }
    // All the ids go into Parts, whatever type their prefix names; the other three tables are
    // created and stay empty. ready becomes true only if this last step succeeds.
    ready = servers.runPgCommandes(
        Parameters(build),
        "CREATE SCHEMA \"Metadata\";"
        "CREATE TABLE \"Metadata\".\"Parts\" (docid text, ts bigint);"
        "CREATE TABLE \"Metadata\".\"Links\" (linkname text, ts bigint);"
        "CREATE TABLE \"Metadata\".\"AttachedDocuments\" (attacheddocname text, ts bigint);"
        "CREATE TABLE \"Metadata\".\"ProjectDocuments\" (docid text, ts bigint);"
        "INSERT INTO \"Metadata\".\"Parts\" VALUES " + rows + ";");
  }
  ~Fixture() {
    for (const std::string& db : {source, ours, theirs}) Knife().deleteCouchDb(db);
    zq::deployment::ServersSwissKnife().dropPgDb(Parameters(build));
    // dir is empty when mkdtemp failed, and then there is no folder to remove.
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

// Points to the fixture on main's stack, set before the benchmarks run.
Fixture* gFixture = nullptr;
// The keys are the names passed to Measure, such as "dump ours". main puts the same strings
// together again, so the two must agree.
std::map<std::string, double> gRate;  // documents per second, by measurement

// Times one call of work by the wall clock and hands the result to the library, which is why the
// benchmarks are registered with UseManualTime. Wall time also covers the child process, which
// this process's CPU time would miss.
template <class Work>
void Measure(benchmark::State& state, const char* name, Work work) {
  if (!gFixture->ready) {
    state.SkipWithError("the fixture could not be made");
    return;
  }
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = work();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ok) {
      state.SkipWithError("the run failed");
      // Returning here keeps a failed run from storing a time or a rate, so main prints no ratio
      // for it.
      return;
    }
    state.SetIterationTime(seconds);
    // 20,000 documents in 4 seconds give 5,000 per second.
    gRate[name] = kDocuments / seconds;
  }
  rusage usage{};
  // ru_maxrss is the highest value since the process started, so it includes making the fixture
  // and cannot fall from one benchmark to the next. Linux reports it in kilobytes.
  getrusage(RUSAGE_SELF, &usage);
  state.counters["docs_per_sec"] = gRate[name];
  state.counters["peak_rss_kb"] = double(usage.ru_maxrss);
}

// The string is meant for std::system: the shell applies the redirection, and a result of 0 means
// the tool succeeded. The tool path already ends in a slash, so the program name follows directly.
std::string ToolCommand(const std::string& program, const std::string& database, const std::string& redirect) {
  // The URL travels in the environment, out of the process list.
  return "COUCH_URL='" + Env("ZQ_TEST_COUCH_URL") + "' '" + gFixture->tool + program + "' --db " + database +
         " --parallelism 5 " + redirect + " 2>/dev/null";
}

// Leaves the pack in the fixture's folder, where BM_RestoreOurs reads it; the tool's pair shares
// backup.txt in the same way.
void BM_DumpOurs(benchmark::State& state) {
  Measure(state, "dump ours", [] {
    return zq::server::DumpCouchDbUtf8(vk::couch::CouchConnectionParameters(Env("ZQ_TEST_COUCH_URL")),
                                       gFixture->source, Parameters(gFixture->build), gFixture->dir + "/pack",
                                       vk::vkIoDeviceDelegable::DelegableFile, 1);
  });
}
void BM_DumpTool(benchmark::State& state) {
  Measure(state, "dump tool", [] {
    return std::system(ToolCommand("couchbackup", gFixture->source, "> " + gFixture->dir + "/backup.txt").c_str()) ==
           0;
  });
}
void BM_RestoreOurs(benchmark::State& state) {
  Measure(state, "restore ours", [] {
    // Creating the empty target is part of the timed work, here and in BM_RestoreTool, so it
    // weighs on both sides alike.
    return Knife().createEmptyDb(gFixture->ours) &&
           zq::server::RestoreCouchDbUtf8(gFixture->dir + "/pack",
                                          vk::couch::CouchConnectionParameters(Env("ZQ_TEST_COUCH_URL")),
                                          gFixture->ours, 512 * 1024, 500);
  });
}
void BM_RestoreTool(benchmark::State& state) {
  Measure(state, "restore tool", [] {
    return Knife().createEmptyDb(gFixture->theirs) &&
           std::system(ToolCommand("couchrestore", gFixture->theirs, "< " + gFixture->dir + "/backup.txt").c_str()) ==
               0;
  });
}

// The dumps are registered before the restores because the restores read their files; a filter
// that selects only a restore finds no input. One iteration is a full pass over the database.
BENCHMARK(BM_DumpOurs)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DumpTool)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RestoreOurs)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RestoreTool)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (Env("ZQ_TEST_COUCH_URL").empty() || Env("ZQ_TEST_PGHOST").empty()) {
    std::fprintf(stderr,
                 "bench_docpack needs the test servers: set ZQ_TEST_COUCH_URL and ZQ_TEST_PGHOST, ZQ_TEST_PGPORT,"
                 " ZQ_TEST_PGUSER, ZQ_TEST_PGPASSWORD\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  // Made after Initialize, so --help exits before any database is touched. It lives until main
  // returns, past the last use of gFixture.
  Fixture fixture;
  gFixture = &fixture;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const char* step : {"dump", "restore"}) {
    const std::string ours = std::string(step) + " ours", tool = std::string(step) + " tool";
    // Tests with count first, since operator[] would insert a zero rate for a measurement that was
    // filtered out or failed. A ratio above 1 means our packs were faster.
    if (gRate.count(ours) && gRate.count(tool)) {
      std::printf("%s of %d documents: ours %.0f docs/s, couch%s %.0f docs/s, ratio %.2f\n", step, kDocuments,
                  gRate[ours], std::string(step) == "dump" ? "backup" : "restore", gRate[tool],
                  gRate[ours] / gRate[tool]);
    }
  }
  return 0;
}
