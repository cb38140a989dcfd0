// Peak memory of reading one large _all_docs body (100 MB by default; the size in
// MB is the optional argument): into a variant, into rapidjson's DOM (plain and
// validating), and row by row from a stream (JsonRowReader), for that body and for
// one a tenth of its size, to show that the last does not grow with the body.
// Each case runs in a child process of its own whose peak resident
// size is reset once the text is in memory, so the figure is what the reading
// itself takes above the text, printed in bytes per byte of JSON.

#include <rapidjson/document.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "JsonBenchmarkData.h"
#include "vkjson/Json2Variant.h"
#include "vkjson/JsonRowReader.h"

namespace {

// VmRSS or VmHWM of this process, in bytes (-1 when /proc cannot tell).
long long StatusBytes(const char* field) {
  FILE* status = std::fopen("/proc/self/status", "r");
  if (!status) return -1;
  char line[256];
  long long kilobytes = -1;
  const size_t length = std::strlen(field);
  while (std::fgets(line, sizeof line, status)) {
    if (std::strncmp(line, field, length) == 0 && line[length] == ':') {
      kilobytes = std::atoll(line + length + 1);
      break;
    }
  }
  std::fclose(status);
  return kilobytes < 0 ? -1 : kilobytes * 1024;
}

bool ResetPeak() {
  FILE* clear = std::fopen("/proc/self/clear_refs", "w");
  if (!clear) return false;
  const bool written = std::fputs("5", clear) >= 0;
  return std::fclose(clear) == 0 && written;
}

// Runs `read` in a child and prints its peak above the resident size it started at.
void Measure(const char* label, long long textBytes, const std::function<bool()>& read) {
  std::fflush(stdout);
  const pid_t child = fork();
  if (child < 0) {
    std::perror("fork");
    return;
  }
  if (child == 0) {
    // Free heap pages left from making the text would hide what the reading takes.
    malloc_trim(0);
    if (!ResetPeak()) {
      std::printf("%-28s peak cannot be measured here (/proc/self/clear_refs)\n", label);
      std::_Exit(1);
    }
    const long long before = StatusBytes("VmRSS");
    const bool read_ok = read();
    const long long peak = StatusBytes("VmHWM");
    const double above = static_cast<double>(peak - before);
    std::printf("%-28s %s  peak above the text %8.1f MB  = %5.2f bytes per byte of JSON\n", label,
                read_ok ? "read  " : "FAILED", above / 1e6, above / static_cast<double>(textBytes));
    std::fflush(stdout);
    std::_Exit(read_ok ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
}

// Reads the body row by row from 64 KB pieces, as from a socket.
bool ReadRows(const std::string& body) {
  size_t given = 0;
  const vk::json::JsonRowReader::Source source = [&body, &given](char* buffer, size_t capacity) {
    const size_t count = std::min({capacity, body.size() - given, size_t(64 * 1024)});
    std::memcpy(buffer, body.data() + given, count);
    given += count;
    return count;
  };
  size_t rows = 0;
  return vk::json::JsonRowReader::Read(source, "rows", [&rows](vk::vkVariant& row) { return row.isMap() && ++rows; });
}

}  // namespace

int main(int argc, char** argv) {
  const long long megabytes = argc > 1 ? std::atoll(argv[1]) : 100;
  if (megabytes <= 0) {
    std::fprintf(stderr, "usage: %s [size in MB]\n", argv[0]);
    return 2;
  }
  const bench::TextSet set = bench::AllDocsTexts(megabytes * 1000 * 1000);
  const std::string& body = set.texts.front();
  const long long bytes = static_cast<long long>(body.size());
  std::printf("_all_docs body of %lld bytes\n", bytes);

  Measure("variant (Json2Variant)", bytes, [&body] {
    vk::vkVariant value;
    return vk::json::Json2Variant::Convert(body, value);
  });
  Measure("rapidjson DOM", bytes, [&body] {
    rapidjson::Document document;
    document.Parse(body.data(), body.size());
    return !document.HasParseError();
  });
  Measure("rapidjson validating DOM", bytes, [&body] {
    rapidjson::Document document;
    document.Parse<rapidjson::kParseValidateEncodingFlag | rapidjson::kParseFullPrecisionFlag>(body.data(),
                                                                                               body.size());
    return !document.HasParseError();
  });
  Measure("rows (JsonRowReader)", bytes, [&body] { return ReadRows(body); });
  const bench::TextSet smaller = bench::AllDocsTexts(megabytes * 100 * 1000);
  const std::string& tenth = smaller.texts.front();
  std::printf("_all_docs body of %lld bytes\n", static_cast<long long>(tenth.size()));
  Measure("rows (JsonRowReader)", static_cast<long long>(tenth.size()), [&tenth] { return ReadRows(tenth); });
  return 0;
}
