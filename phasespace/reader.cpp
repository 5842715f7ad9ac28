// SPDX-License-Identifier: MIT
#include "marovex/reader.h"

#include <algorithm>

#include "common/block_io.h"
#include "common/messages.h"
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
  marovex_groups::column_pointers to = marovex_groups::pointers_into(out);
  const size_t record_length = static_cast<size_t>(length);
  marovex_io::block_reader reader(data, record_length, wanted,
                                  p.swapped == 0 ? nullptr
                                  : egs          ? marovex_codec::swap_egs_block
                                                 : marovex_codec::swap_iaea_block,
                                  egs ? static_cast<const void*>(&record_length) : &layout);
  const auto choice = static_cast<marovex_groups::kernel_choice>(source.pass_kernels);
  marovex_groups::iaea_held held{p.x, p.y, p.z, p.u, p.v, p.weight, -1, -1};
  const marovex_codec::iaea_egs_extras extras = marovex_codec::egs_extras_of(source);
  if (!egs && extras.zlast >= 0) held.zlast_at = layout.extra_floats_at + 4 * extras.zlast;
  if (!egs && extras.latch >= 0) held.latch_at = layout.extra_longs_at + 4 * extras.latch;
  long long read = 0;
  while (reader.consumed() < wanted) {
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
    const long long number = before + reader.consumed() + 1;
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
  const long long consumed = reader.consumed();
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
