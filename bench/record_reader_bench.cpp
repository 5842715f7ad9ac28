// SPDX-License-Identifier: MIT
// The one-record reader (refresh_phspparticle, one positioned read per record)
// beside the block reader that the pass uses, on the same EGS file in the page
// cache, so that the cost of reading record by record stays visible.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "marovex/egsclass.h"
#include "common/block_io.h"

namespace {

const long long record_count = 1000000;

// A file of `record_count` records of varied, valid particles, written once.
const std::string& data_file() {
  static std::string name;
  if (!name.empty()) return name;
  char pattern[] = "/tmp/marovex-bench-XXXXXX";
  int fd = mkstemp(pattern);
  name = pattern;
  FILE* file = fdopen(fd, "wb");
  std::vector<unsigned char> bytes(egs_record_bytes * (record_count + 1), 0);
  memcpy(bytes.data(), "MODE0", 5);
  marovex_io::store_i32(bytes.data() + 5, static_cast<int32_t>(record_count));
  phspparticle p(nullptr, "EGS");
  for (long long i = 0; i < record_count; ++i) {
    p.energy = 0.1f + static_cast<float>(i % 60) * 0.1f;
    p.x = static_cast<float>(i % 200) * 0.1f - 10.0f;
    p.y = static_cast<float>(i % 190) * 0.1f - 9.5f;
    p.u = 0.01f * static_cast<float>(i % 7);
    p.weight = (i % 2) ? 0.5f : 2.0f;
    p.encode_egs_record(bytes.data() + egs_record_bytes * (i + 1));
  }
  fwrite(bytes.data(), 1, bytes.size(), file);
  fclose(file);
  return name;
}

void one_record_reader(benchmark::State& state) {
  FILE* file = fopen(data_file().c_str(), "rb");
  phspparticle p(file, "EGS");
  long long number = 6;  // past the records whose debug lines are printed
  for (auto _ : state) {
    if (p.read_offset >= egs_record_bytes * (record_count + 1)) p.read_offset = egs_record_bytes;
    benchmark::DoNotOptimize(p.refresh_phspparticle(file, number++, "EGS"));
  }
  state.SetItemsProcessed(state.iterations());
  fclose(file);
}
BENCHMARK(one_record_reader);

void block_reader_decode(benchmark::State& state) {
  FILE* file = fopen(data_file().c_str(), "rb");
  phspparticle p(file, "EGS");
  std::unique_ptr<marovex_io::block_reader> reader;
  long long number = 6;
  for (auto _ : state) {
    const unsigned char* bytes = reader ? reader->next() : nullptr;
    if (bytes == nullptr) {
      fseeko(file, egs_record_bytes, SEEK_SET);
      reader.reset(new marovex_io::block_reader(file, egs_record_bytes, record_count));
      bytes = reader->next();
    }
    benchmark::DoNotOptimize(p.decode_egs_record(bytes, number++));
  }
  state.SetItemsProcessed(state.iterations());
  fclose(file);
}
BENCHMARK(block_reader_decode);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  remove(data_file().c_str());
  return 0;
}
