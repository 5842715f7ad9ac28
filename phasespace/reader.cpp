#include "marovex/reader.h"

#include <algorithm>

#include "common/block_io.h"
#include "common/messages.h"
#include "phasespace/group_kernels.h"
#include "phasespace/record_codec.h"

namespace {

using marovex_format::iaea_layout;

const char* const ended_message =
    "ERROR: the data of %s end after %lld of the %lld records counted\n";

void resize(particle_columns& out, size_t n, int extra_floats, int extra_longs) {
  for (std::vector<float>* column : {&out.x, &out.y, &out.z, &out.u, &out.v, &out.w, &out.energy,
                                     &out.kinetic_energy, &out.weight, &out.zlast, &out.charge}) {
    column->resize(n);
  }
  out.type.resize(n);
  out.latch.resize(n);
  out.new_history.resize(n);
  out.extra_float_count = extra_floats;
  out.extra_long_count = extra_longs;
  out.extra_floats.resize(n * static_cast<size_t>(extra_floats));
  out.extra_longs.resize(n * static_cast<size_t>(extra_longs));
}

marovex_groups::column_pointers pointers_to(particle_columns& c) {
  return {c.x.data(),
          c.y.data(),
          c.z.data(),
          c.u.data(),
          c.v.data(),
          c.w.data(),
          c.energy.data(),
          c.kinetic_energy.data(),
          c.weight.data(),
          c.zlast.data(),
          c.charge.data(),
          c.type.data(),
          c.latch.data(),
          c.new_history.data(),
          c.extra_floats.data(),
          c.extra_longs.data()};
}

// One particle just decoded into the particle, into the columns.
void store_particle(const phspparticle& p, uint32_t stored_latch, int type, float zlast,
                    marovex_groups::column_pointers& out) {
  *out.x = p.x, *out.y = p.y, *out.z = p.z, *out.u = p.u, *out.v = p.v, *out.w = p.w;
  *out.energy = p.energy, *out.kinetic = p.kinetic_energy, *out.weight = p.weight;
  *out.zlast = zlast, *out.charge = p.charge;
  *out.type = static_cast<int8_t>(type);
  *out.latch = stored_latch;
  *out.new_history = static_cast<uint8_t>(p.new_history != 0);
  std::copy(p.extra_floats.begin(), p.extra_floats.end(), out.extra_floats);
  std::copy(p.extra_longs.begin(), p.extra_longs.end(), out.extra_longs);
  out.advance(1, static_cast<int>(p.extra_floats.size()), static_cast<int>(p.extra_longs.size()));
}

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

namespace {

long long read_chunk(phspheader& source, long long max_particles, particle_columns& out) {
  const bool egs = source.phsp_type == egs_format_text;
  FILE* data = egs ? source.egs_file : source.iaea_file;
  const std::string name = egs ? source.title : source.base_name + iaea_header_suffix;
  if (source.source_status != 0 || data == nullptr || source.particle == nullptr) {
    resize(out, 0, 0, 0);
    marovex_messages::report_error(marovex_messages::no_data_message, name);
    return -1;
  }
  phspparticle& p = *source.particle;
  const iaea_layout layout = marovex_format::iaea_layout_of(p);
  const long long length = egs ? p.egs_record_length : layout.length;
  const long long before = records_before(source, length);
  const long long wanted = std::min(max_particles, source.record_count() - before);
  if (before < 0 || wanted <= 0) {
    resize(out, 0, 0, 0);
    return 0;
  }
  const long long start = egs ? p.read_offset : before * length;
  if (fseeko(data, start, SEEK_SET) != 0) {
    resize(out, 0, 0, 0);
    return -1;
  }
  // Columns that held a chunk as large already are reused without clearing.
  resize(out, static_cast<size_t>(wanted), layout.extra_floats * !egs, layout.extra_longs * !egs);
  marovex_groups::column_pointers to = pointers_to(out);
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
      store_particle(p, marovex_io::load_u32(bytes), type, p.zlast, to);
    } else {
      marovex_codec::decode_iaea(p, bytes, layout);
      const float zlast = held.zlast_at >= 0 ? marovex_io::load_f32(bytes + held.zlast_at) : 0.0f;
      const uint32_t latch = held.latch_at >= 0 ? marovex_io::load_u32(bytes + held.latch_at) : 0;
      store_particle(p, latch, p.iaea_type < 0 ? -p.iaea_type : p.iaea_type, zlast, to);
    }
    ++read;
  }
  const long long consumed = reader.consumed();
  if (egs) p.read_offset += consumed * length;
  fseeko(data, start + consumed * length, SEEK_SET);
  resize(out, static_cast<size_t>(read), out.extra_float_count, out.extra_long_count);
  if (consumed < wanted) {
    fprintf(stderr, ended_message, name.c_str(), before + consumed, source.record_count());
    return -1;
  }
  return read;
}

}  // namespace
