// The AES cipher toolkit next to the same work done with plain OpenSSL EVP calls:
// AES-256-CBC over 64-byte hashes and 1 MiB buffers, with and without the MD5
// checksum, enciphering and deciphering. At the end each toolkit time is printed as
// a multiple of the plain EVP time; on 1 MiB buffers it should stay within 1.2.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "torvane/cipher/AesCipherer.h"

using zq::proxy::AesCipherer;
using zq::proxy::AesKey;

namespace {

// AES-256 takes a 32-byte key. Both sides use this key and kIv, so they encipher the same
// plaintext under the same settings.
const unsigned char kKey[32] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a,
                                0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15,
                                0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};
const unsigned char kIv[16] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
                               0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};

// Fills the buffer from the index alone, so both sides get the same bytes in each run. Only the
// low byte of i * 131 + 7 is kept: the first three are 7, 138 and 269 - 256 = 13, and the pattern
// repeats after 256 bytes.
std::vector<char> Data(std::size_t size) {
  std::vector<char> data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 131 + 7);
  return data;
}

// The cipherer is made on the first call and the same object is handed out after that, so its
// construction is not repeated for each message.
const AesCipherer& Toolkit() {
  static const AesCipherer cipherer = [] {
    AesKey key;
    key.set(std::vector<char>(kKey, kKey + sizeof kKey), zq::proxy::AesModeCbc);
    return AesCipherer(key, std::vector<char>(kIv, kIv + sizeof kIv));
  }();
  return cipherer;
}

// The plain EVP form of the same work: one context per call, as the toolkit does.
bool EvpEncrypt(const std::vector<char>& data, bool checksum, std::vector<unsigned char>& out, int& written) {
  unsigned char digest[16];
  // The digest is taken over the plaintext before any context exists, so this early return has
  // nothing to free.
  if (checksum && EVP_Digest(data.data(), data.size(), digest, nullptr, EVP_md5(), nullptr) != 1) return false;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int step = 0;
  // The && chain stops at the first failing call, yet control still reaches EVP_CIPHER_CTX_free.
  // The caller must size out beforehand: the data, 16 bytes of digest and up to 16 of padding.
  bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, kKey, kIv) == 1 &&
            EVP_EncryptUpdate(ctx, out.data(), &step, reinterpret_cast<const unsigned char*>(data.data()),
                              static_cast<int>(data.size())) == 1;
  written = step;
  // The digest goes through the same context as the data, so it extends the plaintext and is
  // enciphered in the same CBC chain.
  if (ok && checksum) {
    ok = EVP_EncryptUpdate(ctx, out.data() + written, &step, digest, 16) == 1;
    written += step;
  }
  // Final adds the padding, a whole block when the plaintext already fills its blocks. 64 bytes of
  // data give 64 + 16 = 80 bytes, and with the digest 64 + 16 + 16 = 96. The count in written
  // means something only when the result is true.
  ok = ok && EVP_EncryptFinal_ex(ctx, out.data() + written, &step) == 1;
  written += step;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

// length is the number of cipher bytes, because the vector behind in may be longer. With a
// checksum, out ends up holding the data followed by its digest.
bool EvpDecrypt(const std::vector<unsigned char>& in, int length, bool checksum, std::vector<unsigned char>& out) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int written = 0;
  int step = 0;
  // Update holds back the last block, since it may be padding, and Final checks it and strips the
  // padding. Of 96 cipher bytes Update yields 80 and Final none.
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, kKey, kIv) == 1 &&
            EVP_DecryptUpdate(ctx, out.data(), &written, in.data(), length) == 1 &&
            EVP_DecryptFinal_ex(ctx, out.data() + written, &step) == 1;
  written += step;
  EVP_CIPHER_CTX_free(ctx);
  if (ok && checksum) {
    unsigned char digest[16];
    const int dataSize = written - 16;
    // The sign is tested first, because a negative dataSize cast to size_t would become a huge
    // length. With written = 80 the data is 64 bytes and the stored digest starts at offset 64.
    ok = dataSize >= 0 && EVP_Digest(out.data(), static_cast<std::size_t>(dataSize), digest, nullptr, EVP_md5(),
                                     nullptr) == 1 &&
         std::memcmp(digest, out.data() + dataSize, 16) == 0;
  }
  return ok;
}

void BM_ToolkitEncrypt(benchmark::State& state) {
  const std::vector<char> data = Data(static_cast<std::size_t>(state.range(0)));
  const bool checksum = state.range(1) != 0;
  std::vector<char> out;
  for (auto _ : state) {
    if (!Toolkit().encrypt(data, checksum, out)) state.SkipWithError("encrypt failed");
    benchmark::DoNotOptimize(out.data());
  }
  // Only plaintext bytes are counted, without digest and padding, as in the other three
  // benchmarks, so the throughput figures compare directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_EvpEncrypt(benchmark::State& state) {
  const std::vector<char> data = Data(static_cast<std::size_t>(state.range(0)));
  const bool checksum = state.range(1) != 0;
  // EvpEncrypt writes through out.data() and never resizes. The 64 spare bytes cover the at most
  // 32 that digest and padding add.
  std::vector<unsigned char> out(data.size() + 64);
  int written = 0;
  for (auto _ : state) {
    if (!EvpEncrypt(data, checksum, out, written)) state.SkipWithError("encrypt failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_ToolkitDecrypt(benchmark::State& state) {
  const bool checksum = state.range(1) != 0;
  std::vector<char> framed;
  // The input is enciphered once before the loop, so only deciphering is timed. decrypt receives
  // no checksum flag, unlike EvpDecrypt.
  Toolkit().encrypt(Data(static_cast<std::size_t>(state.range(0))), checksum, framed);
  std::vector<char> out;
  for (auto _ : state) {
    if (!Toolkit().decrypt(framed, out)) state.SkipWithError("decrypt failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_EvpDecrypt(benchmark::State& state) {
  const bool checksum = state.range(1) != 0;
  const std::vector<char> data = Data(static_cast<std::size_t>(state.range(0)));
  std::vector<unsigned char> cipherText(data.size() + 64);
  int length = 0;
  // length tells how much of cipherText is in use: 64 bytes without a checksum fill 80 of its 128.
  EvpEncrypt(data, checksum, cipherText, length);
  std::vector<unsigned char> out(cipherText.size() + 16);
  for (auto _ : state) {
    if (!EvpDecrypt(cipherText, length, checksum, out)) state.SkipWithError("decrypt failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Gives four cases to a benchmark, with names ending like "bytes:64/checksum:1". The pairing and
// the limit test in main read this text, so a change to the argument names or to the large size
// must be carried over there.
void Sizes(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgNames({"bytes", "checksum"});
  for (int64_t size : {int64_t{64}, int64_t{1} << 20}) {
    for (int64_t checksum : {0, 1}) benchmark->Args({size, checksum});
  }
}

// The toolkit and EVP benchmarks need the same argument list, because main pairs them by the part
// of the name after the slash.
BENCHMARK(BM_ToolkitEncrypt)->Apply(Sizes);
BENCHMARK(BM_EvpEncrypt)->Apply(Sizes);
BENCHMARK(BM_ToolkitDecrypt)->Apply(Sizes);
BENCHMARK(BM_EvpDecrypt)->Apply(Sizes);

// Keeps the time of each benchmark so that main can print the ratios: the median
// when the run is repeated (--benchmark_repetitions), else the single run.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal: a reporter made here ignores --benchmark_color.
  RecordingReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

  std::map<std::string, double> realTimes;

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      // run_name carries no aggregate suffix, so the single repetitions and their median share one
      // key.
      const std::string name = run.run_name.str();
      // The median replaces whatever repetition was stored last, and the medians set then stops a
      // later single run from overwriting it.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        realTimes[name] = run.GetAdjustedRealTime();
        medians.insert(name);
      } else if (run.run_type == Run::RT_Iteration && medians.count(name) == 0) {
        realTimes[name] = run.GetAdjustedRealTime();
      }
    }
    // The base class still prints the usual table, including runs with errors that were left out
    // of realTimes.
    ConsoleReporter::ReportRuns(runs);
  }

 private:
  std::set<std::string> medians;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has already taken the library's own flags out of argv, so whatever is left is
  // unknown.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const std::string limitCase = "bytes:1048576";
  for (const char* operation : {"Encrypt", "Decrypt"}) {
    for (const auto& [name, toolkitTime] : reporter.realTimes) {
      const std::string prefix = std::string("BM_Toolkit") + operation + "/";
      if (name.compare(0, prefix.size(), prefix) != 0) continue;
      const std::string arguments = name.substr(prefix.size());
      const auto evp = reporter.realTimes.find(std::string("BM_Evp") + operation + "/" + arguments);
      // A --benchmark_filter or a failed run can leave a toolkit time without its EVP partner, and
      // then no ratio is printed. The second test keeps the division away from zero.
      if (evp == reporter.realTimes.end() || evp->second <= 0) continue;
      const double ratio = toolkitTime / evp->second;
      // A prefix match, so the 1 MiB cases both with and without the checksum are held to the
      // limit. The verdict is only printed and does not change the exit status.
      const bool limited = arguments.compare(0, limitCase.size(), limitCase) == 0;
      std::printf("toolkit / plain EVP, %s %s: %.3f%s\n", operation, arguments.c_str(), ratio,
                  limited ? (ratio <= 1.2 ? "  (within 1.2)" : "  (ABOVE 1.2)") : "");
    }
  }
  return 0;
}
