// JSON text to variant maps and back, on a generated set of CouchDB documents shaped
// like project metadata, next to a plain rapidjson DOM parse of the same texts. At
// the end the reader's time is printed as a multiple of the DOM parse time.

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "vkjson/Json2Variant.h"

using vk::vkVariant;
using vk::json::Json2Variant;
using Map = vkVariant::vkVariantMapImpl;
using List = vkVariant::vkVariantListImpl;

namespace {

constexpr int kDocuments = 3000;

Map MakeDocument(int index, std::mt19937_64& random) {
  static const char* const kMaterials[] = {"steel/S235", "aluminium 6061", "PA6-GF30", "Messing CuZn39Pb3", "oak"};
  static const char* const kUsers[] = {"lena", "j\xC3\xB6rg", "amir", "sofia", "wei"};
  static const char* const kTags[] = {"bracket", "fastener", "housing", "shaft", "reviewed", "export", "\xE2\x82\xAC-cost"};
  std::uniform_real_distribution<double> real(0.001, 2500.0);
  auto pick = [&random](int count) { return static_cast<int>(random() % static_cast<uint64_t>(count)); };
  char buffer[64];

  Map properties;
  std::snprintf(buffer, sizeof buffer, "Part %d \"%s\"", index, kTags[pick(7)]);
  properties["name"] = vkVariant(buffer);
  properties["material"] = vkVariant(kMaterials[pick(5)]);
  properties["mass"] = vkVariant(real(random));
  properties["count"] = vkVariant(pick(500));
  properties["visible"] = vkVariant(pick(2) == 1);
  properties["revision"] = vkVariant(pick(40));
  properties["tolerance"] = vkVariant(0.05);
  properties["dimensions"] = vkVariant(Map{{"x", vkVariant(real(random))}, {"y", vkVariant(real(random))},
                                           {"z", vkVariant(real(random))}, {"unit", vkVariant("mm")}});
  properties["supplier"] = vkVariant(Map{{"code", vkVariant(static_cast<long long>(100000 + pick(900000)))},
                                         {"name", vkVariant("Supplier / Lieferant " + std::to_string(pick(60)))}});
  properties["description"] =
      vkVariant("Line one of the note,\nline two with a tab\tand a backslash \\ for part " + std::to_string(index));
  List tags;
  for (int i = pick(5); i >= 0; --i) tags.push_back(vkVariant(kTags[pick(7)]));
  properties["tags"] = vkVariant(std::move(tags));

  List history;
  const long long created = 1700000000000LL + index * 997LL;
  for (int i = pick(5); i >= 0; --i) {
    history.push_back(vkVariant(Map{{"action", vkVariant(i == 0 ? "created" : "edited")},
                                    {"ts", vkVariant(created + i * 60000LL)},
                                    {"user", vkVariant(kUsers[pick(5)])}}));
  }
  List children;
  for (int i = pick(9); i > 0; --i) {
    std::snprintf(buffer, sizeof buffer, "pm-%06d", pick(kDocuments));
    children.push_back(vkVariant(buffer));
  }

  Map document;
  std::snprintf(buffer, sizeof buffer, "pm-%06d", index);
  document["_id"] = vkVariant(buffer);
  std::snprintf(buffer, sizeof buffer, "%d-%016llx%016llx", 1 + pick(9), static_cast<unsigned long long>(random()),
                static_cast<unsigned long long>(random()));
  document["_rev"] = vkVariant(buffer);
  document["type"] = vkVariant("partmetadata");
  document["ts"] = vkVariant(created);
  document["project"] = vkVariant("prj-" + std::to_string(index % 17));
  document["properties"] = vkVariant(std::move(properties));
  document["history"] = vkVariant(std::move(history));
  document["children"] = vkVariant(std::move(children));
  return document;
}

struct DocumentSet {
  std::vector<Map> maps;
  std::vector<std::string> texts;
  int64_t textBytes = 0;

  DocumentSet() {
    std::mt19937_64 random(20240611);
    for (int i = 0; i < kDocuments; ++i) {
      maps.push_back(MakeDocument(i, random));
      std::string text;
      if (!Json2Variant::Convert(maps.back(), text)) std::abort();
      textBytes += static_cast<int64_t>(text.size());
      texts.push_back(std::move(text));
    }
  }
};

const DocumentSet& Documents() {
  static const DocumentSet documents;
  return documents;
}

void BM_ReadVariantMap(benchmark::State& state) {
  const DocumentSet& set = Documents();
  for (auto _ : state) {
    for (const std::string& text : set.texts) {
      Map map;
      if (!Json2Variant::Convert(text, map)) state.SkipWithError("a document did not read");
      benchmark::DoNotOptimize(map);
    }
  }
  state.SetBytesProcessed(state.iterations() * set.textBytes);
}
BENCHMARK(BM_ReadVariantMap)->Unit(benchmark::kMillisecond);

void BM_ReadRapidJsonDom(benchmark::State& state) {
  const DocumentSet& set = Documents();
  for (auto _ : state) {
    for (const std::string& text : set.texts) {
      rapidjson::Document document;
      document.Parse(text.data(), text.size());
      if (document.HasParseError()) state.SkipWithError("a document did not parse");
      benchmark::DoNotOptimize(document);
    }
  }
  state.SetBytesProcessed(state.iterations() * set.textBytes);
}
BENCHMARK(BM_ReadRapidJsonDom)->Unit(benchmark::kMillisecond);

// The DOM with the checks the reader makes (UTF-8 validation, exact reals), to show
// what the checks cost apart from building variants.
void BM_ReadRapidJsonDomValidating(benchmark::State& state) {
  const DocumentSet& set = Documents();
  for (auto _ : state) {
    for (const std::string& text : set.texts) {
      rapidjson::Document document;
      document.Parse<rapidjson::kParseValidateEncodingFlag | rapidjson::kParseFullPrecisionFlag>(text.data(),
                                                                                                 text.size());
      if (document.HasParseError()) state.SkipWithError("a document did not parse");
      benchmark::DoNotOptimize(document);
    }
  }
  state.SetBytesProcessed(state.iterations() * set.textBytes);
}
BENCHMARK(BM_ReadRapidJsonDomValidating)->Unit(benchmark::kMillisecond);

void BM_WriteVariantMap(benchmark::State& state) {
  const DocumentSet& set = Documents();
  std::string text;
  for (auto _ : state) {
    for (const Map& map : set.maps) {
      if (!Json2Variant::Convert(map, text)) state.SkipWithError("a document did not write");
      benchmark::DoNotOptimize(text);
    }
  }
  state.SetBytesProcessed(state.iterations() * set.textBytes);
}
BENCHMARK(BM_WriteVariantMap)->Unit(benchmark::kMillisecond);

// Keeps the time of each benchmark so that main can print the ratio.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> realTimes;

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        realTimes[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const DocumentSet& set = Documents();
  std::printf("%d documents, %lld bytes of JSON\n", kDocuments, static_cast<long long>(set.textBytes));
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const auto& times = reporter.realTimes;
  const auto reader = times.find("BM_ReadVariantMap");
  for (const char* dom : {"BM_ReadRapidJsonDom", "BM_ReadRapidJsonDomValidating"}) {
    const auto found = times.find(dom);
    if (reader != times.end() && found != times.end() && found->second > 0) {
      std::printf("reader time / %s time: %.2f\n", dom, reader->second / found->second);
    }
  }
  return 0;
}
