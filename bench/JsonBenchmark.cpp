// JSON text to variants and back, next to rapidjson's DOM on the same texts, on the
// shapes CouchDB sends: a set of project metadata documents (keys in byte order, as
// our writer and CouchDB's own round trips leave them, and the same documents with
// keys in another order), documents heavy in arrays of numbers, and one large
// _all_docs body. Every read case runs against the plain DOM and against the DOM
// that makes the reader's checks (UTF-8 validation, exact reals); the writer runs
// against rapidjson's Writer serialising its own DOM of the same documents.
//
// At the end the time ratios are printed, from the fastest repetition of each case
// (the "min" aggregate), so they print with --benchmark_report_aggregates_only too.
// On a loaded machine use many short repetitions, interleaved at random:
//   bench_json --benchmark_repetitions=30 --benchmark_min_time=0.05
//              --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
// Peak memory is measured by bench_json_memory.

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "JsonBenchmarkData.h"
#include "vkjson/Json2Variant.h"

using vk::vkVariant;
using vk::json::Json2Variant;
using Map = vkVariant::vkVariantMapImpl;

namespace {

using bench::TextSet;

const TextSet& SortedDocuments() {
  static const TextSet set = bench::DocumentTexts(bench::kDocuments, bench::KeyOrder::Sorted);
  return set;
}
const TextSet& ReorderedDocuments() {
  static const TextSet set = bench::DocumentTexts(bench::kDocuments, bench::KeyOrder::Reversed);
  return set;
}
const TextSet& NumberDocuments() {
  static const TextSet set = bench::NumberDocumentTexts(bench::kNumberDocuments);
  return set;
}
const TextSet& AllDocsBody() {
  static const TextSet set = bench::AllDocsTexts(10 * 1000 * 1000);
  return set;
}

struct ReadCase {
  const char* name;
  const TextSet& (*texts)();
};
const ReadCase kReadCases[] = {
    {"Documents", SortedDocuments},
    {"DocumentsOtherKeyOrder", ReorderedDocuments},
    {"NumberDocuments", NumberDocuments},
    {"AllDocs10MB", AllDocsBody},
};

void ReadVariant(benchmark::State& state, const TextSet& (*texts)()) {
  const TextSet& set = texts();
  for (auto _ : state) {
    for (const std::string& text : set.texts) {
      vkVariant value;
      if (!Json2Variant::Convert(text, value)) state.SkipWithError("a text did not read");
      benchmark::DoNotOptimize(value);
    }
  }
  state.SetBytesProcessed(state.iterations() * set.bytes);
}

template <unsigned Flags>
void ReadDom(benchmark::State& state, const TextSet& (*texts)()) {
  const TextSet& set = texts();
  for (auto _ : state) {
    for (const std::string& text : set.texts) {
      rapidjson::Document document;
      document.Parse<Flags>(text.data(), text.size());
      if (document.HasParseError()) state.SkipWithError("a text did not parse");
      benchmark::DoNotOptimize(document);
    }
  }
  state.SetBytesProcessed(state.iterations() * set.bytes);
}

constexpr unsigned kValidating = rapidjson::kParseValidateEncodingFlag | rapidjson::kParseFullPrecisionFlag;

void WriteVariant(benchmark::State& state) {
  static const std::vector<Map> maps = bench::Documents(bench::kDocuments);
  const TextSet& set = SortedDocuments();
  std::string text;
  for (auto _ : state) {
    for (const Map& map : maps) {
      if (!Json2Variant::Convert(map, text)) state.SkipWithError("a document did not write");
      benchmark::DoNotOptimize(text);
    }
  }
  state.SetBytesProcessed(state.iterations() * set.bytes);
}

void WriteDom(benchmark::State& state) {
  const TextSet& set = SortedDocuments();
  static const std::vector<rapidjson::Document> documents = [&set] {
    std::vector<rapidjson::Document> parsed(set.texts.size());
    for (size_t i = 0; i < set.texts.size(); ++i) parsed[i].Parse(set.texts[i].data(), set.texts[i].size());
    return parsed;
  }();
  for (auto _ : state) {
    for (const rapidjson::Document& document : documents) {
      rapidjson::StringBuffer buffer;
      rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
      if (!document.Accept(writer)) state.SkipWithError("a document did not write");
      // Our writer hands out a std::string; so does this side.
      std::string text(buffer.GetString(), buffer.GetSize());
      benchmark::DoNotOptimize(text);
    }
  }
  state.SetBytesProcessed(state.iterations() * set.bytes);
}

double Minimum(const std::vector<double>& values) {
  return values.empty() ? 0.0 : *std::min_element(values.begin(), values.end());
}

// Keeps the fastest time of each benchmark, from its iteration runs or from its
// "min" aggregate, whichever the reporting options let through.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> fastest;

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool usable = run.run_type == Run::RT_Iteration ||
                          (run.run_type == Run::RT_Aggregate && run.aggregate_name == "min");
      if (!usable) continue;
      const std::string name = run.run_name.str();
      const double time = run.GetAdjustedRealTime();
      auto found = fastest.find(name);
      if (found == fastest.end() || time < found->second) fastest[name] = time;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

void Register(benchmark::internal::Benchmark* benchmark) {
  benchmark->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Minimum);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  for (const ReadCase& readCase : kReadCases) {
    const std::string base = std::string("Read") + readCase.name;
    Register(benchmark::RegisterBenchmark((base + "/Variant").c_str(), ReadVariant, readCase.texts));
    Register(benchmark::RegisterBenchmark((base + "/Dom").c_str(), ReadDom<0>, readCase.texts));
    Register(benchmark::RegisterBenchmark((base + "/DomValidating").c_str(), ReadDom<kValidating>,
                                                readCase.texts));
  }
  Register(benchmark::RegisterBenchmark("WriteDocuments/Variant", WriteVariant));
  Register(benchmark::RegisterBenchmark("WriteDocuments/DomWriter", WriteDom));

  for (const ReadCase& readCase : kReadCases) {
    const TextSet& set = readCase.texts();
    std::printf("%-24s %6zu texts, %10lld bytes of JSON\n", readCase.name, set.texts.size(),
                static_cast<long long>(set.bytes));
  }
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const auto& times = reporter.fastest;
  auto ratio = [&times](const std::string& ours, const std::string& theirs, const char* label) {
    const auto a = times.find(ours);
    const auto b = times.find(theirs);
    if (a == times.end() || b == times.end() || b->second <= 0) return;
    std::printf("%-50s %6.2f\n", label, a->second / b->second);
  };
  std::printf("\ntime ratios (fastest repetition of each):\n");
  for (const ReadCase& readCase : kReadCases) {
    const std::string base = std::string("Read") + readCase.name;
    const std::string plain = std::string("reader / DOM, ") + readCase.name;
    const std::string validating = std::string("reader / validating DOM, ") + readCase.name;
    ratio(base + "/Variant", base + "/Dom", plain.c_str());
    ratio(base + "/Variant", base + "/DomValidating", validating.c_str());
  }
  ratio("WriteDocuments/Variant", "WriteDocuments/DomWriter", "writer / DOM Writer, Documents");
  return 0;
}
