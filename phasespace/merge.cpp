// SPDX-License-Identifier: MIT
#include "marovex/merge.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>
#include <vector>

#include "common/block_io.h"
#include "common/file_pair.h"
#include "common/messages.h"
#include "phasespace/export.h"
#include "phasespace/merge_parts.h"
#include "phasespace/particle_rules.h"
#include "phasespace/record_codec.h"

namespace marovex_merge {

// Merges IAEA phase spaces into one and gathers the statistics of IAEA and EGS sources.
// merge_iaea_sources first checks the inputs against the first one, then has append copy each
// one's records to the output while adding them to a shared headerstats, and finally writes the
// first source's header with the new totals. gather_statistics takes the same append without an
// output for IAEA data and a separate reading loop for EGS data. The gather functions here reduce
// a particle or record to the values that the inline gather in merge_parts.h accumulates.
void gather(headerstats& stats, const phspparticle& p) {
  gather(stats, p.iaea_type, p.energy, p.weight, p.x, p.y, p.z);
}

namespace {

// Adds one IAEA record (machine order) of `layout` to the statistics; the
// values it does not store are those `held` holds.
void gather_record(headerstats& stats, const unsigned char* record,
                   const marovex_format::iaea_layout& layout, const phspparticle& held) {
  // A negative offset marks a variable the layout does not store, so the fallback is used instead
  // of reading the record.
  auto value = [record](int at, float otherwise) {
    return at >= 0 ? marovex_io::load_f32(record + at) : otherwise;
  };
  // The first byte is signed because its sign carries that of w: 0xFE is read as -2, which gather
  // counts as kind 2.
  gather(stats, static_cast<signed char>(record[0]), value(layout.energy_at, 0),
         value(layout.weight_at, held.weight), value(layout.x_at, held.x),
         value(layout.y_at, held.y), value(layout.z_at, held.z));
}

}  // namespace

// Reads from where the data stream stands, so the source must be at its first record:
// gather_statistics rewinds it, and the merge passes sources it has just opened. On failure,
// records already written stay in `out`, and the caller has to discard them.
int append(phspheader& h, FILE* out, headerstats* stats, int out_byte_order) {
  using marovex_messages::report_error;
  // Tested before `stats`, so an EGS source returns 0 even without statistics.
  if (h.phsp_type != iaea_format_text) return 0;
  if (stats == nullptr) {
    report_error(no_append_target_message, h.base_name + iaea_data_suffix);
    return -1;
  }
  if (h.source_status != 0 || h.iaea_file == nullptr || h.particle == nullptr) {
    report_error(marovex_messages::no_data_message, h.base_name + iaea_data_suffix);
    return -1;
  }
  // The records are copied as they are stored, in blocks, and decoded for
  // the statistics; a block of the other byte order is reversed once, for
  // the output or for the decoding, whichever needs it.
  phspparticle& p = *h.particle;
  const marovex_format::iaea_layout layout = marovex_format::iaea_layout_of(p);
  const size_t length = static_cast<size_t>(layout.length);
  const int stored = h.data_byte_order;
  // An out_byte_order of 0 asks for the source's own order and so never reverses the output.
  const bool reverse_for_output = out_byte_order != 0 && out_byte_order != stored;
  marovex_io::block_reader reader(h.iaea_file, length, h.particles);
  std::vector<unsigned char> reversed;
  while (const unsigned char* first = reader.next()) {
    // next() has taken one record and buffered() tells how many more follow it in memory: with 99
    // buffered, count is 100 and take(99) consumes the rest.
    const size_t count = 1 + reader.buffered();
    reader.take(count - 1);
    const unsigned char* as_machine = first;
    const unsigned char* as_output = first;
    // Three cases need the reversed copy. A swapped source going out in its own order uses it for
    // the statistics only; a machine-order source going out in the other order uses it for the
    // output only; a swapped source going out in machine order uses it for both.
    if (p.swapped != 0 || reverse_for_output) {
      // The reversal works in place, so it is done on a copy and the reader's buffer stays as
      // stored, which the other use may still need.
      reversed.assign(first, first + count * length);
      marovex_codec::swap_iaea_block(reversed.data(), count, &layout);
      if (p.swapped != 0) as_machine = reversed.data();
      if (reverse_for_output) as_output = reversed.data();
    }
    if (out != nullptr && !marovex_io::write_exact(out, as_output, count * length)) {
      report_error(marovex_messages::not_written_message, "the merged IAEA data");
      return -1;
    }
    for (size_t i = 0; i < count; ++i) gather_record(*stats, as_machine + i * length, layout, p);
  }
  // The loop also ends when the data run out, so only the number of records consumed tells a
  // complete source from a short one.
  if (reader.consumed() < h.particles) {
    marovex_messages::report_data_end(h.base_name + iaea_data_suffix, reader.consumed(),
                                      h.particles);
    return -1;
  }
  return 0;
}

}  // namespace marovex_merge

namespace {

const char* const not_iaea_format = "%s: %s is not an IAEA header (%s)\n";

// The first field in which two IAEA sources describe their records
// differently ("" when none): what is stored, the extra counts and types,
// the record constants.
std::string record_difference(const phspheader& a, const phspheader& b) {
  const phspparticle& p = *a.particle;
  const phspparticle& q = *b.particle;
  // The names, both flag arrays and record_constants share this order, so one index serves them
  // all; a change to one must be made to the others.
  const char* const names[] = {"X", "Y", "Z", "U", "V", "W", "Weight"};
  const int mine[] = {p.x_stored, p.y_stored, p.z_stored,     p.u_stored,
                      p.v_stored, p.w_stored, p.weight_stored};
  const int theirs[] = {q.x_stored, q.y_stored, q.z_stored,     q.u_stored,
                        q.v_stored, q.w_stored, q.weight_stored};
  // The values of `b` go first, since the caller's message names the later input before the first
  // one.
  auto numbers = [](double first, double second) {
    char text[96];
    snprintf(text, sizeof text, " (%g against %g)", first, second);
    return std::string(text);
  };
  for (int k = 0; k < 7; ++k) {
    if (mine[k] != theirs[k])
      return std::string("whether ") + names[k] + " is stored" + numbers(theirs[k], mine[k]);
  }
  if (p.extra_floats_stored != q.extra_floats_stored) {
    return "its extra floats" + numbers(q.extra_floats_stored, p.extra_floats_stored);
  }
  if (p.extra_longs_stored != q.extra_longs_stored) {
    return "its extra longs" + numbers(q.extra_longs_stored, p.extra_longs_stored);
  }
  if (a.extra_float_types != b.extra_float_types) return "the types of its extra floats";
  if (a.extra_long_types != b.extra_long_types) return "the types of its extra longs";
  // The merged file has one set of constants, the first source's. With Z constant at 100 there and
  // at 90 here, this source's particles would move by 10.
  for (int k = 0; k < 7; ++k) {
    if (a.record_constants[k] != b.record_constants[k]) {
      return std::string("the constant ") + names[k] +
             numbers(b.record_constants[k], a.record_constants[k]);
    }
  }
  return "";
}

// Opens one input; null (after a message) when it is not a usable IAEA source.
std::unique_ptr<phspheader> open_input(const std::string& name, const char* prefix) {
  std::unique_ptr<phspheader> source;
  try {
    source.reset(new phspheader(name));
  } catch (const std::exception&) {
    fprintf(stderr, not_iaea_format, prefix, name.c_str(), iaea_header_suffix);
    return nullptr;
  }
  // Comes before the format test, so a source that failed to load is not also reported as being no
  // IAEA header.
  if (source->source_status != 0) return nullptr;
  if (source->phsp_type != iaea_format_text || source->particle == nullptr) {
    fprintf(stderr, not_iaea_format, prefix, name.c_str(), iaea_header_suffix);
    return nullptr;
  }
  return source;
}

}  // namespace

// The inputs are all checked before the output is opened, so a refused one leaves existing output
// files alone. `inputs` must hold at least one name, because the first source supplies the byte
// order and the header.
int merge_iaea_sources(const std::string& output_base, const std::vector<std::string>& inputs,
                       const char* prefix) {
  const std::string data_name = output_base + iaea_data_suffix;
  const std::string header_name = output_base + iaea_header_suffix;
  std::vector<std::unique_ptr<phspheader>> sources;
  unsigned long long histories = 0;
  for (const std::string& input : inputs) {
    std::unique_ptr<phspheader> source = open_input(input, prefix);
    if (!source) return -1;
    // Both output names are compared, since either the data or the header of an input could be the
    // file replaced.
    if (is_source_file(*source, data_name) || is_source_file(*source, header_name)) {
      fprintf(stderr, "%s: refusing to overwrite the input %s\n", prefix, input.c_str());
      return -1;
    }
    // Comparing with the first source is enough: inputs that each match it also match one another.
    const std::string difference =
        sources.empty() ? std::string() : record_difference(*sources.front(), *source);
    if (!difference.empty()) {
      fprintf(stderr, "%s: %s differs from %s in %s\n", prefix, input.c_str(),
              inputs.front().c_str(), difference.c_str());
      return -1;
    }
    // The sum is checked because a wrapped count would look like a valid, much smaller number of
    // histories.
    if (__builtin_add_overflow(histories, source->orig_histories, &histories)) {
      fprintf(stderr, "%s: the original histories add up to more than %llu with %s\n", prefix,
              ULLONG_MAX, input.c_str());
      return -1;
    }
    sources.push_back(std::move(source));
  }

  replacing_pair out;  // abandoned on every early return
  if (pair_open(out, data_name, header_name) != 0) return -1;
  headerstats stats;
  stats.initialise();
  // The first source's byte order is asked of each copy, so inputs of mixed orders still give one
  // uniform data file.
  for (auto& source : sources) {
    if (marovex_merge::append(*source, out.data.stream, &stats, sources.front()->data_byte_order) !=
        0) {
      fprintf(stderr, "%s: could not copy the records of %s\n", prefix, source->title.c_str());
      return -1;
    }
  }
  // The first source's header is reused in memory, so whatever is not replaced below, such as its
  // title, carries over to the merged header.
  phspheader& merged = *sources.front();
  merged.orig_histories = histories;
  merged.byte_order = merged.data_byte_order;  // the order the records were copied in
  // These counts come from the records copied, not from adding up the inputs' headers. kind_count
  // is indexed by type code less 1, so photons, code 1, are at 0.
  merged.particles = stats.total;
  merged.photons = stats.kind_count[0];
  merged.electrons = stats.kind_count[1];
  merged.positrons = stats.kind_count[2];
  marovex_export::write_header_text(out.header.stream, merged, &stats);
  return pair_commit(out);
}

namespace {

// Adds one EGS record (machine order) to the statistics; false for one that
// is not a particle.
bool gather_egs(headerstats& stats, const unsigned char* bytes, bool mode2) {
  using namespace marovex_rules;
  egs_stored<1> s;
  marovex_codec::load_egs(bytes, mode2, s);
  if (egs_readable<1>(s)[0] == 0) return false;
  egs_latch_fields<1> latch;
  egs_decode_latch<1>(s.word, latch);
  // The charge gives the IAEA code: 0 is 1, negative is 2, positive is 3. The z passed on below is
  // 0 because no z is taken from an EGS record.
  const int type = latch.charge[0] == 0 ? 1 : latch.charge[0] < 0 ? 2 : 3;
  marovex_merge::gather(stats, type, egs_kinetic<1>(s)[0], egs_weight<1>(s)[0], s.x[0], s.y[0], 0);
  return true;
}

int gather_egs_statistics(phspheader& source, headerstats& stats) {
  phspparticle& p = *source.particle;
  const size_t length = static_cast<size_t>(p.egs_record_length);
  // The header fills one record length at the start of the file, so the first particle begins at
  // that offset.
  if (fseeko(source.egs_file, static_cast<off_t>(length), SEEK_SET) != 0) return -1;
  marovex_io::block_reader reader(source.egs_file, length, source.total_particles,
                                  p.swapped != 0 ? marovex_codec::swap_egs_block : nullptr,
                                  &length);
  while (const unsigned char* bytes = reader.next()) {
    // The result is not used: a record that is no particle is left out of the statistics but still
    // consumed, so stats.total can be below total_particles without an error.
    gather_egs(stats, bytes, marovex_format::is_mode2_length(p.egs_record_length));
  }
  if (reader.consumed() == source.total_particles) return 0;
  marovex_messages::report_data_end(source.title, reader.consumed(), source.total_particles);
  return -1;
}

}  // namespace

// Adds to `stats` without clearing it, so the caller initialises it first, or leaves it as it is
// to accumulate several sources.
int gather_statistics(phspheader& source, headerstats& stats) {
  const bool egs = source.phsp_type == egs_format_text;
  const std::string name = egs ? source.title : source.base_name + iaea_data_suffix;
  // The rewind makes the result independent of how far the source has been read before.
  if (source.source_status != 0 || source.rewind_source() != 0) {
    marovex_messages::report_error(marovex_messages::no_data_message, name);
    return -1;
  }
  return egs ? gather_egs_statistics(source, stats)
             : marovex_merge::append(source, nullptr, &stats);
}
