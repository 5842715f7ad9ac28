// SPDX-License-Identifier: MIT
#include "marovex/reader.h"

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "common/block_io.h"
#include "common/byteio.h"
#include "common/messages.h"
#include "common/work_pool.h"
#include "phasespace/group_kernels.h"
#include "phasespace/record_codec.h"

namespace {

using marovex_format::iaea_layout;

// Where the source's reading position stands, counted in records.
long long records_before(const phspheader& h, long long length) {
  if (h.phsp_type == egs_format_text) return (h.particle->read_offset - length) / length;
  const long long at = ftello(h.iaea_file);
  return at >= 0 ? at / length : -1;
}

}  // namespace

namespace {

long long read_chunk(phspheader& source, long long max_particles, particle_columns& out);

}  // namespace

long long read_particles(phspheader& source, long long max_particles, particle_columns& out) {
  // A chunk of records that are none of them particles is no end: read on.
  long long read;
  while ((read = read_chunk(source, max_particles, out)) == 0 && source.particle != nullptr) {
    const bool egs = source.phsp_type == egs_format_text;
    const phspparticle& p = *source.particle;
    const long long length = egs ? p.egs_record_length : p.iaea_record_bytes();
    const long long before = length > 0 ? records_before(source, length) : -1;
    if (before < 0 || before >= source.record_count()) break;
  }
  return read;
}

void particle_columns::resize(size_t n, int floats_each, int longs_each) {
  for (std::vector<float>* column :
       {&x, &y, &z, &u, &v, &w, &energy, &kinetic_energy, &weight, &zlast, &charge}) {
    column->resize(n);
  }
  type.resize(n);
  latch.resize(n);
  new_history.resize(n);
  extra_float_count = floats_each;
  extra_long_count = longs_each;
  extra_floats.resize(n * static_cast<size_t>(floats_each));
  extra_longs.resize(n * static_cast<size_t>(longs_each));
}

namespace {

// A thread of a read decodes at least this many records: a smaller chunk is
// decoded by the calling thread alone, the cost of starting threads being
// larger than what they save.
const long long least_thread_records = 1 << 14;
// Bytes a thread reads at once, into a buffer of its own that stays in its
// core's cache until decoded.
const size_t thread_block_bytes = size_t{1} << 19;

// Where a chunk's records are and how they are decoded.
struct chunk_records {
  marovex_io::positioned_records records;  // record 0: the chunk's first
  marovex_groups::kernel_choice choice;
  const iaea_layout* layout;  // null for EGS records
  const marovex_groups::iaea_held* held;
};

// Decodes records [from, to) of the chunk into `out` at the same places, as
// far as the group kernels take them; returns the records decoded from `from`.
long long decode_share(const chunk_records& in, long long from, long long to,
                       particle_columns& out) {
  // Blocks of whole groups of the kernels, so that a block is decoded to its end.
  const size_t length = in.records.length;
  const size_t per_block = std::max<size_t>(64, thread_block_bytes / length / 64 * 64);
  // Each thread's own, kept for its next share: not cleared, as every byte
  // decoded was read.
  thread_local std::unique_ptr<unsigned char[]> buffer;
  thread_local size_t buffer_bytes = 0;
  if (buffer_bytes < per_block * length) {
    buffer.reset(new (std::nothrow) unsigned char[per_block * length]);
    buffer_bytes = buffer ? per_block * length : 0;
    if (!buffer) return 0;
  }
  long long at = from;
  while (at < to) {
    const long long wanted = std::min(static_cast<long long>(per_block), to - at);
    const long long records = in.records.read(buffer.get(), at, wanted);
    marovex_groups::column_pointers to_columns =
        marovex_groups::pointers_into(out, static_cast<size_t>(at));
    const long long decoded =
        records == 0 ? 0
        : in.layout == nullptr
            ? marovex_groups::decode_egs_groups(in.choice, buffer.get(), records, length,
                                                to_columns)
            : marovex_groups::decode_iaea_groups(in.choice, buffer.get(), records, *in.layout,
                                                 *in.held, to_columns);
    at += decoded;
    if (decoded < wanted) break;
  }
  return at - from;
}

// Decodes the first `wanted` records of the chunk with up to `threads`
// threads, a share of consecutive records each. Returns how many records from
// the first are decoded without a gap; the rest (the last few records, a
// record that is not a particle, a read that failed) are left to the
// one-record step. Every record lands where one thread would put it.
long long decode_in_threads(const chunk_records& in, long long wanted, int threads,
                            particle_columns& out) {
  const long long shares = std::min<long long>(threads, wanted / least_thread_records);
  if (shares < 2) return 0;
  // Shares of whole groups, so that only the last has a tail.
  const long long share = (wanted / shares + 63) / 64 * 64;
  std::vector<long long> decoded(static_cast<size_t>(shares), 0);
  marovex_work::run_jobs(static_cast<int>(shares), [&](int s) {
    const long long from = s * share;
    const long long to = std::min(wanted, from + share);
    if (from < to) decoded[static_cast<size_t>(s)] = decode_share(in, from, to, out);
  });
  long long done = 0;
  for (long long s = 0; s < shares; ++s) {
    done += decoded[static_cast<size_t>(s)];
    if (done < std::min(wanted, (s + 1) * share)) break;
  }
  return done;
}


long long read_chunk(phspheader& source, long long max_particles, particle_columns& out) {
  const bool egs = source.phsp_type == egs_format_text;
  FILE* data = egs ? source.egs_file : source.iaea_file;
  const std::string name = egs ? source.title : source.base_name + iaea_header_suffix;
  if (source.source_status != 0 || data == nullptr || source.particle == nullptr) {
    out.resize(0, 0, 0);
    marovex_messages::report_error(marovex_messages::no_data_message, name);
    return -1;
  }
  phspparticle& p = *source.particle;
  const iaea_layout layout = marovex_format::iaea_layout_of(p);
  const long long length = egs ? p.egs_record_length : layout.length;
  const long long before = records_before(source, length);
  const long long wanted = std::min(max_particles, source.record_count() - before);
  if (before < 0 || wanted <= 0) {
    out.resize(0, 0, 0);
    return 0;
  }
  const long long start = egs ? p.read_offset : before * length;
  if (fseeko(data, start, SEEK_SET) != 0) {
    out.resize(0, 0, 0);
    return -1;
  }
  // Columns that held a chunk as large already are reused without clearing.
  out.resize(static_cast<size_t>(wanted), layout.extra_floats * !egs, layout.extra_longs * !egs);
  const size_t record_length = static_cast<size_t>(length);
  const marovex_io::block_reader::record_transform to_machine_order =
      p.swapped == 0 ? nullptr
      : egs          ? marovex_codec::swap_egs_block
                     : marovex_codec::swap_iaea_block;
  const void* order_context = egs ? static_cast<const void*>(&record_length) : &layout;
  const auto choice = static_cast<marovex_groups::kernel_choice>(source.pass_kernels);
  marovex_groups::iaea_held held{p.x, p.y, p.z, p.u, p.v, p.weight, -1, -1};
  const marovex_codec::iaea_egs_extras extras = marovex_codec::egs_extras_of(source);
  if (!egs && extras.zlast >= 0) held.zlast_at = layout.extra_floats_at + 4 * extras.zlast;
  if (!egs && extras.latch >= 0) held.latch_at = layout.extra_longs_at + 4 * extras.latch;
  // The records threads decoded come first; the one-record step goes on after them.
  long long threaded = 0;
  if (source.pass_threads > 1 && marovex_io::is_regular_file(data)) {
    const chunk_records in{{fileno(data), start, record_length, to_machine_order, order_context},
                           choice,
                           egs ? nullptr : &layout,
                           &held};
    threaded = decode_in_threads(in, wanted, source.pass_threads, out);
    if (threaded > 0 && fseeko(data, start + threaded * length, SEEK_SET) != 0) threaded = 0;
  }
  marovex_groups::column_pointers to =
      marovex_groups::pointers_into(out, static_cast<size_t>(threaded));
  marovex_io::block_reader reader(data, record_length, wanted - threaded, to_machine_order,
                                  order_context);
  long long read = threaded;
  while (threaded + reader.consumed() < wanted) {
    const long long run = static_cast<long long>(reader.buffered());
    long long decoded =
        run == 0 ? 0
        : egs    ? marovex_groups::decode_egs_groups(choice, reader.peek(), run, record_length, to)
                 : marovex_groups::decode_iaea_groups(choice, reader.peek(), run, layout, held, to);
    if (decoded > 0) {
      reader.take(static_cast<size_t>(decoded));
      read += decoded;
      continue;
    }
    const long long number = before + threaded + reader.consumed() + 1;
    const unsigned char* bytes = reader.next();
    if (bytes == nullptr) break;
    if (egs) {
      if (marovex_codec::decode_egs(p, bytes, number, false) != phsp_read_ok) continue;
      const int type = p.charge == 0 ? 1 : p.charge < 0 ? 2 : 3;
      marovex_groups::store_particle(p, marovex_io::load_u32(bytes), type, p.zlast, to);
    } else {
      marovex_codec::decode_iaea(p, bytes, layout);
      const float zlast = held.zlast_at >= 0 ? marovex_io::load_f32(bytes + held.zlast_at) : 0.0f;
      const uint32_t latch = held.latch_at >= 0 ? marovex_io::load_u32(bytes + held.latch_at) : 0;
      marovex_groups::store_particle(p, latch, p.iaea_type < 0 ? -p.iaea_type : p.iaea_type, zlast,
                                     to);
    }
    ++read;
  }
  const long long consumed = threaded + reader.consumed();
  if (egs) p.read_offset += consumed * length;
  fseeko(data, start + consumed * length, SEEK_SET);
  out.resize(static_cast<size_t>(read), out.extra_float_count, out.extra_long_count);
  if (consumed < wanted) {
    marovex_messages::report_data_end(name, before + consumed, source.record_count());
    return -1;
  }
  return read;
}

}  // namespace
