// SPDX-License-Identifier: MIT
// marovex-operations-bench [N] [DIRECTORY]: how close the doctor and the
// commands that write phase spaces come to the speed of reading their inputs
// and writing their outputs. Writes a deterministic EGS file of N records
// (default 2*10^7, about 560 MB) and its IAEA conversion (with an MD5SUM in
// its header) into DIRECTORY (default the working directory), warms the page
// cache, then times in five rounds, each running every row once: the plain
// read of each file through the library's block reader; -check of each;
// -toiaea (also with a rotation and a translation), -toegs, -merge of the
// IAEA file with itself, -combine of the EGS file alone (also moved), -split
// into four parts of each file, -sample 10 with -rewrite and with -toegs.
// Each command is paired with its own floor, run just before it in the same
// round: its input bytes read through the same block reader while as many
// bytes as it wrote go through the block writer to the same files, with the
// same temporary files, syncs, renames and lock. Outputs go to /dev/shm when
// it can be written (the writing without the disk's time), else beside the
// inputs; every run's outputs are removed, untimed, before it, so that each
// writes new files. Prints the median time of each row and the median of its
// ratios to its floor in the same round (for the commands also to the plain
// read of their inputs alone); the files are removed at the end.

#include <fcntl.h>
#include <marovex/marovex.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench_rounds.h"
#include "common/block_io.h"
#include "common/file_pair.h"
#include "common/file_replace.h"

namespace {

using namespace marovex_bench;

// The library's output, silenced while timing.
const quiet_output* output = nullptr;
void quiet(bool on) { output->quiet(on); }

bool write_beam(const std::string& name, long long n) {
  egs_writer out;
  if (out.open(name) != 0) return false;
  phspparticle p(nullptr, "EGS");
  particle_source source(1.0f, true);
  p.new_history = 1;
  for (long long i = 0; i < n; ++i) {
    source.next(p);
    if (i == 0) p.new_history = 1;
    out.write(p);
  }
  return out.finish(static_cast<float>(n)) == 0;
}

// The IAEA conversion, with the MD5 sum of its data in its header (as the
// check computes it for a header that gives one).
bool write_iaea(const std::string& egs, const std::string& base) {
  phspheader source(egs);
  if (convert_egs_to_iaea(source, base, 100) != 0) return false;
  const std::string header = base + ".IAEAheader";
  const std::string text = [&] {
    std::string all;
    FILE* f = fopen(header.c_str(), "r");
    for (int c; f != nullptr && (c = fgetc(f)) != EOF;) all += static_cast<char>(c);
    if (f != nullptr) fclose(f);
    return all;
  }();
  auto write_with_sum = [&](const std::string& sum) {
    FILE* f = fopen(header.c_str(), "w");
    if (f == nullptr) return false;
    fprintf(f, "%s$MD5SUM:\n%s\n", text.c_str(), sum.c_str());
    return fclose(f) == 0;
  };
  if (!write_with_sum(std::string(32, '0'))) return false;
  const check_report r = check_phase_space(header);
  return r.status == 0 && !r.md5.empty() && write_with_sum(r.md5);
}

long long size_of(const std::string& name) {
  struct stat s;
  return stat(name.c_str(), &s) == 0 ? static_cast<long long>(s.st_size) : 0;
}

// One file (or IAEA pair) a command writes, and the bytes it wrote there.
struct output_file {
  std::string data;     // the records
  std::string header;   // the IAEA header beside them, or empty
  bool locked = false;  // a pair replaced as one, under its lock
  long long data_bytes = 0, header_bytes = 0;

  void measure() {
    data_bytes = size_of(data);
    header_bytes = header.empty() ? 0 : size_of(header);
  }
  void remove_files() const {
    remove(data.c_str());
    if (!header.empty()) remove(header.c_str());
  }
};

output_file egs_file(const std::string& name) { return {name, "", false, 0, 0}; }
output_file iaea_pair(const std::string& base, bool locked) {
  return {base + ".IAEAphsp", base + ".IAEAheader", locked, 0, 0};
}

// One output of a floor, written as the command's writers write theirs:
// temporaries beside the targets, synced, then renamed (a pair under its
// lock, the data before the header).
class floor_output {
 public:
  bool open(const output_file& o) {
    file_ = &o;
    if (o.locked) {
      if (pair_open(pair_, o.data, o.header) != 0) return false;
      writer_.reset(new marovex_io::block_writer(pair_.data.stream, 0));
      return true;
    }
    if (replace_open(data_, o.data) != 0) return false;
    if (!o.header.empty() && replace_open(header_, o.header) != 0) return false;
    writer_.reset(new marovex_io::block_writer(data_.stream, 0));
    return true;
  }
  marovex_io::block_writer& writer() { return *writer_; }
  bool finish() {
    bool ok = writer_->flush();
    writer_.reset();
    FILE* header = file_->locked ? pair_.header.stream : header_.stream;
    if (header != nullptr) {
      const std::vector<char> text(static_cast<size_t>(file_->header_bytes), '#');
      ok = marovex_io::write_exact(header, text.data(), text.size()) && ok;
    }
    if (file_->locked) return pair_commit(pair_) == 0 && ok;
    if (!file_->header.empty()) ok = replace_commit(header_) == 0 && ok;
    return replace_commit(data_) == 0 && ok;
  }
  ~floor_output() {
    replace_abandon(data_);
    replace_abandon(header_);
  }

 private:
  const output_file* file_ = nullptr;
  replacing_pair pair_;
  replacing_file data_, header_;
  std::unique_ptr<marovex_io::block_writer> writer_;
};

// Hands out the bytes of the outputs, one after the other, each opened when
// its first byte comes and finished after its last.
class floor_outputs {
 public:
  explicit floor_outputs(const std::vector<output_file>& files) : files_(files) {}

  // Writes `count` bytes, taken from `bytes` (`size` of them, again and again).
  void write(const unsigned char* bytes, size_t size, long long count) {
    while (count > 0 && next_open()) {
      const long long n = std::min({count, left_, static_cast<long long>(size)});
      memcpy(current_->writer().append(static_cast<size_t>(n)), bytes, static_cast<size_t>(n));
      left_ -= n;
      count -= n;
      if (left_ == 0) close_current();
    }
  }
  // Finishes every output, with the bytes still due.
  void finish() {
    const std::vector<unsigned char> zeros(4096, 0);
    while (next_open()) write(zeros.data(), zeros.size(), left_);
  }

 private:
  // The output that takes the next byte, opened; false when none is left.
  bool next_open() {
    while (!current_ && k_ < files_.size()) {
      current_.reset(new floor_output());
      left_ = files_[k_].data_bytes;
      if (!current_->open(files_[k_])) {
        current_.reset();
        k_ = files_.size();
        return false;
      }
      if (left_ == 0) close_current();
    }
    return current_ != nullptr;
  }
  void close_current() {
    current_->finish();
    current_.reset();
    ++k_;
  }

  const std::vector<output_file>& files_;
  size_t k_ = 0;
  long long left_ = 0;
  std::unique_ptr<floor_output> current_;
};

// The floor of a command: each input read through the block reader, every
// byte summed as plain_read sums them, while the bytes its outputs hold go
// out through the block writer in proportion to the bytes read.
unsigned long long read_and_write(const std::vector<std::string>& inputs,
                                  const std::vector<output_file>& outputs) {
  const size_t chunk = 4096;
  long long in_total = 0, out_total = 0;
  for (const std::string& name : inputs) in_total += size_of(name) / chunk * chunk;
  for (const output_file& o : outputs) out_total += o.data_bytes;
  floor_outputs out(outputs);
  unsigned long long sum = 0;
  long long read = 0, written = 0;
  for (const std::string& name : inputs) {
    FILE* file = fopen(name.c_str(), "rb");
    if (file == nullptr) continue;
    marovex_io::block_reader reader(file, chunk, size_of(name) / static_cast<long long>(chunk));
    while (const unsigned char* block = reader.next()) {
      for (size_t i = 0; i < chunk; i += 8) {
        uint64_t word;
        memcpy(&word, block + i, 8);
        sum += word;
      }
      read += static_cast<long long>(chunk);
      const long long due = static_cast<long long>(static_cast<__int128>(out_total) * read /
                                                   (in_total > 0 ? in_total : 1));
      out.write(block, chunk, due - written);
      written = due;
    }
    fclose(file);
  }
  out.finish();
  return sum;
}

// A command, run once untimed to learn what it writes.
struct command {
  std::string what;
  std::vector<std::string> inputs;  // the data files it reads
  std::vector<output_file> outputs;
  std::function<void()> run;
};

void remove_outputs(const std::vector<output_file>& outputs) {
  for (const output_file& o : outputs) o.remove_files();
}

void check(const std::string& name) {
  quiet(true);
  check_report r = check_phase_space(name);
  quiet(false);
  if (!r.sound()) fprintf(stderr, "%s is not sound\n", name.c_str());
}

// The rewrite or conversion of the source thinned to one history in ten.
void sample(const std::string& name, const std::string& out, bool rewrite) {
  phspheader source(name);
  score_as_the_tool(source);
  history_sample one_in_ten;
  one_in_ten.every = 10;
  sample_histories(source, one_in_ten);
  if (rewrite) {
    source.write_EGSphsp(out);
  } else {
    convert_iaea_to_egs(source, out);
  }
}

phsp_transform moved() {
  phsp_transform t;
  t.rotate_degrees = 30;
  t.dx = 1;
  t.dy = -2;
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const long long n = argc > 1 ? atoll(argv[1]) : 20000000LL;
  const std::string dir = argc > 2 ? argv[2] : ".";
  if (n <= 0) {
    fprintf(stderr, "usage: marovex-operations-bench [N] [DIRECTORY]\n");
    return 2;
  }
  const quiet_output silenced;
  output = &silenced;
  FILE* const results = silenced.results;
  const std::string out_dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : dir;
  const std::string egs = dir + "/bench_ops.egsphsp1";
  const std::string iaea = dir + "/bench_ops_iaea";
  const std::string iaea_header = iaea + ".IAEAheader";
  const std::string iaea_data = iaea + ".IAEAphsp";
  const std::string out = out_dir + "/marovex_bench_ops";
  fprintf(results, "writing %lld records ...\n", n);
  fflush(results);
  quiet(true);
  const bool written = write_beam(egs, n) && write_iaea(egs, iaea);
  quiet(false);
  if (!written) {
    fprintf(stderr, "cannot write the benchmark files in %s\n", dir.c_str());
    return 1;
  }
  const output_file egs_out = egs_file(out + ".egsphsp1");
  const output_file pair_out = iaea_pair(out + "_iaea", true);
  std::vector<output_file> egs_parts, iaea_parts;
  for (int k = 1; k <= 4; ++k) {
    egs_parts.push_back(egs_file(out + "_split_" + std::to_string(k) + ".egsphsp1"));
    iaea_parts.push_back(iaea_pair(out + "_split_iaea_" + std::to_string(k), false));
  }
  std::vector<command> commands = {
      {"-toiaea",
       {egs},
       {pair_out},
       [&] {
         phspheader source(egs);
         convert_egs_to_iaea(source, out + "_iaea", 0);
       }},
      {"-toiaea -rotate 30 -translate 1 -2",
       {egs},
       {pair_out},
       [&] {
         phspheader source(egs);
         source.transform = moved();
         convert_egs_to_iaea(source, out + "_iaea", 0);
       }},
      {"-toegs",
       {iaea_data},
       {egs_out},
       [&] {
         phspheader source(iaea_header);
         convert_iaea_to_egs(source, egs_out.data);
       }},
      {"-merge of the IAEA file twice",
       {iaea_data, iaea_data},
       {pair_out},
       [&] {
         merge_iaea_sources(out + "_iaea", {iaea_header, iaea_header}, "bench");
       }},
      {"-combine of the EGS file",
       {egs},
       {egs_out},
       [&] { combine_egs_files(egs_out.data, {egs}); }},
      {"-combine -rotate 30 -translate 1 -2",
       {egs},
       {egs_out},
       [&] { combine_egs_files(egs_out.data, {egs}, moved()); }},
      {"-split 4, EGS file",
       {egs},
       egs_parts,
       [&] {
         phspheader source(egs);
         split_phase_space(source, 4, out + "_split");
       }},
      {"-split 4, IAEA file",
       {iaea_data},
       iaea_parts,
       [&] {
         phspheader source(iaea_header);
         split_phase_space(source, 4, out + "_split_iaea");
       }},
      {"-sample 10 -rewrite, EGS file", {egs}, {egs_out}, [&] { sample(egs, egs_out.data, true); }},
      {"-sample 10 -toegs, IAEA file",
       {iaea_data},
       {egs_out},
       [&] { sample(iaea_header, egs_out.data, false); }},
  };
  // What each command writes, from a first run (which warms its code too).
  for (command& c : commands) {
    silenced.silently(c.run);
    for (output_file& o : c.outputs) o.measure();
    remove_outputs(c.outputs);
  }
  unsigned long long warm = plain_read(egs) + plain_read(iaea_data);
  std::vector<timing> rows = {
      {"plain read, EGS file", [&] { plain_read(egs); }, 0, {}, {}},
      {"plain read, IAEA data", [&] { plain_read(iaea_data); }, 1, {}, {}},
      {"-check, EGS file", [&] { check(egs); }, 0, {}, {}},
      {"-check, IAEA file, with its MD5 sum", [&] { check(iaea_header); }, 1, {}, {}},
  };
  for (const command& c : commands) {
    const std::vector<output_file>& outputs = c.outputs;
    const auto clear = [&outputs] { remove_outputs(outputs); };
    long long bytes = 0;
    for (const output_file& o : outputs) bytes += o.data_bytes + o.header_bytes;
    const std::string& inputs = c.inputs.front();
    const size_t read_row = inputs == egs ? 0 : 1;
    const size_t floor_row = rows.size();
    timing floor{"  floor: read + write " + std::to_string(bytes / 1000000) + " MB",
                 [&c] { read_and_write(c.inputs, c.outputs); },
                 read_row,
                 {},
                 {}};
    floor.before = clear;
    rows.push_back(floor);
    timing row{c.what + " (to " + out_dir + ")",
               [&silenced, &c] { silenced.silently(c.run); },
               floor_row,
               {},
               {},
               "floor"};
    row.second_floor = read_row;
    row.before = clear;
    rows.push_back(row);
  }
  time_rounds(rows, 5);
  fprintf(results, "page cache warmed (checksum %llu); %ld processors; ", warm,
          sysconf(_SC_NPROCESSORS_ONLN));
  print_rows(results, rows, n, 5);
  for (const command& c : commands) remove_outputs(c.outputs);
  for (const std::string& name : {egs, iaea_data, iaea_header}) remove(name.c_str());
  return 0;
}
