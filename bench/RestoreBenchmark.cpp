// Restores a build of realistic size (200,000 part instances) with 1 and with 8
// restore jobs, and prints both times and their ratio. The dump and the restore run
// in child processes that stream the file, so the peak memory of this process
// (reported as peak_rss_kb) does not grow with the build.
//
// Needs a PostgreSQL server with the stand-in extensions, given by the variables the
// tests use: ZQ_TEST_PGHOST, ZQ_TEST_PGPORT, ZQ_TEST_PGUSER, ZQ_TEST_PGPASSWORD, and
// ZQ_TEST_PGBIN for the server's own programs (otherwise found from its version).

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "../tests/mavrolet/pgdeploy/GenerationFixture.h"
#include "mavrolet/pgdeploy/ServersSwissKnife.h"
#include "vkpg/vkPostgreClientPrograms.h"

#include "BenchServers.h"

namespace {

constexpr int kInstances = 200000;

using zqbench::Env;
using zqbench::Parameters;

// The generation database and its dumped build folder, made once.
struct Build {
  zq::deployment::ServersSwissKnife knife;
  std::string generation = "bench_restore_generation";
  std::string root;
  // A fixed build id of its own: the bench drops what an interrupted run left.
  std::string buildId = "{00000000-0000-4000-8000-00000000be4c}";
  bool ready = false;

  Build() {
    char folder[] = "/tmp/zq-bench-restore-XXXXXX";
    if (mkdtemp(folder) == nullptr) return;
    root = folder;
    knife.dropPgDb(Parameters(generation));
    const auto Exec = [this](const std::string& database, const std::string& sql) {
      return knife.runPgCommandes(Parameters(database), sql);
    };
    ready = Exec("postgres",
                 "DO $$ BEGIN CREATE ROLE directoryusers NOLOGIN;"
                 " EXCEPTION WHEN duplicate_object OR unique_violation THEN NULL; END $$") &&
            knife.createGenerationDb(Parameters(generation)) &&
            Exec(generation, zqtest::generation::WholeGenerationSql()) &&
            // A product structure of realistic size: one link and one part per leaf,
            // all below node N2 (7 once loaded), past the fixture's id range.
            Exec(generation, "ALTER TABLE \"Metadata\".\"PartInstancesLeaves\""
                             " DROP CONSTRAINT \"PartInstancesLeaves_instanceid_check\";"
                             "INSERT INTO \"Metadata\".\"Parts\" (partid, docid, ts)"
                             " SELECT 1000 + g, 'part-' || g, g FROM generate_series(1, " +
                                 std::to_string(kInstances) + ") g;"
                             "INSERT INTO \"Metadata\".\"Links\" (linkid, linkname, ts)"
                             " SELECT 1000 + g, 'link-' || g, g FROM generate_series(1, " +
                                 std::to_string(kInstances) + ") g;"
                             "INSERT INTO \"Metadata\".\"PartInstancesLeaves\" (instanceid, parentid, partid,"
                             " subleafmin, subleafmax, depth, statusbitfield, linkid, geometryinstanceid)"
                             " SELECT 1000 + g, 7, 1000 + g, 1000 + g, 1000 + g, 2, 0, 1000 + g, 0"
                             " FROM generate_series(1, " +
                                 std::to_string(kInstances) + ") g;") &&
            knife.createPgDump(Parameters(generation), root + "/" + buildId);
  }
  ~Build() {
    knife.dropPgBuildDb(Parameters(buildId));
    knife.dropPgDb(Parameters(generation));
    if (!root.empty()) std::filesystem::remove_all(root);
  }
};

Build* gBuild = nullptr;
std::map<int, double> gSeconds;

void BM_RestoreBuild(benchmark::State& state) {
  const int jobs = static_cast<int>(state.range(0));
  if (!gBuild->ready) {
    state.SkipWithError("the build could not be made");
    return;
  }
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!gBuild->knife.restoreBuild(Parameters("postgres"), gBuild->root + "/" + gBuild->buildId, jobs, true)) {
      state.SkipWithError("restoreBuild failed");
      return;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    gSeconds[jobs] = seconds;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_kb"] = double(usage.ru_maxrss);
}
BENCHMARK(BM_RestoreBuild)->Arg(1)->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (Env("ZQ_TEST_PGHOST").empty() || Env("ZQ_TEST_PGPORT").empty() || Env("ZQ_TEST_PGUSER").empty()) {
    std::fprintf(stderr,
                 "bench_restore needs a PostgreSQL server: set ZQ_TEST_PGHOST, ZQ_TEST_PGPORT, ZQ_TEST_PGUSER and"
                 " ZQ_TEST_PGPASSWORD (and ZQ_TEST_PGBIN for the server's own programs)\n");
    return 1;
  }
  if (!Env("ZQ_TEST_PGBIN").empty()) vkPgDb::vkPostgreClientPrograms::setFolder(Env("ZQ_TEST_PGBIN"));
  benchmark::Initialize(&argc, argv);
  Build build;
  gBuild = &build;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (gSeconds.count(1) && gSeconds.count(8)) {
    std::printf("restore of %d part instances: 1 job %.2f s, 8 jobs %.2f s, ratio %.2f\n", kInstances, gSeconds[1],
                gSeconds[8], gSeconds[1] / gSeconds[8]);
  }
  return 0;
}
