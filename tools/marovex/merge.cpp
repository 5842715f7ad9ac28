/*
 * Joins several IAEA phase spaces in stages: every source is opened and checked, their records are
 * appended to a data file kept beside its target, the merged header is written, and only then do
 * the data take their final name. One statistics object gathers over all the sources, and the
 * first source's header object is reused to write the merged header. No output is opened until
 * every input has passed its checks, so a bad input leaves earlier outputs as they were.
 */
#include "tools/marovex/merge.h"

#include <climits>
#include <cstdio>
#include <exception>
#include <memory>

#include "common/file_replace.h"
#include "marovex/egsclass.h"

namespace {

const char* const data_suffix = ".IAEAphsp";
const char* const header_suffix = ".IAEAheader";
const char* const not_iaea_format = "marovex: -merge: %s is not an IAEA header (.IAEAheader)\n";

// The record length alone cannot tell layouts apart: a record without x and one without y can be
// equally long yet hold different values. Both headers must have a particle, which open_input
// ensures.
bool same_record_layout(const phspheader& a, const phspheader& b) {
  const phspparticle& p = *a.particle;
  const phspparticle& q = *b.particle;
  return a.record_length == b.record_length && p.x_stored == q.x_stored &&
         p.y_stored == q.y_stored && p.z_stored == q.z_stored && p.u_stored == q.u_stored &&
         p.v_stored == q.v_stored && p.weight_stored == q.weight_stored &&
         p.extra_floats_stored == q.extra_floats_stored &&
         p.extra_longs_stored == q.extra_longs_stored;
}

// Opens one input; null (after a message) when it is not a usable IAEA source.
std::unique_ptr<phspheader> open_input(const std::string& name) {
  std::unique_ptr<phspheader> source;
  try {
    source.reset(new phspheader(name));
  } catch (const std::exception&) {
    fprintf(stderr, not_iaea_format, name.c_str());
    return nullptr;
  }
  if (source->source_status != 0) return nullptr;
  if (source->phsp_type != "IAEA" || source->particle == nullptr) {
    fprintf(stderr, not_iaea_format, name.c_str());
    return nullptr;
  }
  return source;
}

}  // namespace

int merge_iaea_sources(const std::string& output_base, const std::vector<std::string>& inputs) {
  const std::string data_name = output_base + data_suffix;
  const std::string header_name = output_base + header_suffix;
  std::vector<std::unique_ptr<phspheader>> sources;
  long long histories = 0;
  for (const std::string& input : inputs) {
    std::unique_ptr<phspheader> source = open_input(input);
    if (!source) return -1;
    // Must come before anything is opened for writing, since replacing a source would destroy the
    // records still to be copied.
    if (same_file(data_name, source->base_name + data_suffix) || same_file(header_name, input)) {
      fprintf(stderr, "marovex: -merge: refusing to overwrite the input %s\n", input.c_str());
      return -1;
    }
    if (!sources.empty() && !same_record_layout(*sources.front(), *source)) {
      fprintf(stderr, "marovex: -merge: %s stores other values per record than %s\n", input.c_str(),
              inputs.front().c_str());
      return -1;
    }
    // Signed overflow is undefined, so the sum is tested as it is formed.
    if (__builtin_add_overflow(histories, source->orig_histories, &histories)) {
      fprintf(stderr, "marovex: -merge: the original histories add up to more than %lld with %s\n",
              LLONG_MAX, input.c_str());
      return -1;
    }
    sources.push_back(std::move(source));
  }

  replacing_file data;
  if (replace_open(data, data_name) != 0) return -1;
  headerstats stats;
  stats.initialise();
  // The shared stats carry the totals from one source to the next, and the list order becomes the
  // record order.
  for (auto& source : sources) {
    source->get_and_append(data.stream, &stats);
    if (source->pass_status != 0) {
      fprintf(stderr, "marovex: -merge: could not copy the records of %s\n", source->title.c_str());
      replace_abandon(data);
      return -1;
    }
  }
  // The header is written while the data still wait beside their target, so
  // that a header that cannot be written leaves the earlier merge whole.
  if (fflush(data.stream) != 0 || ferror(data.stream) != 0) {
    replace_commit(data);  // reports the failure and removes the temporary file
    return -1;
  }

  // The first source can be altered now that its records are copied. The layout it describes holds
  // for the others too, as same_record_layout was required of each.
  phspheader& merged = *sources.front();
  merged.orig_histories = histories;
  merged.particles = stats.total;
  merged.photons = stats.kind_count[0];
  merged.electrons = stats.kind_count[1];
  merged.positrons = stats.kind_count[2];
  if (merged.write_IAEAheader(header_name, &stats) != 0) {
    replace_abandon(data);
    return -1;
  }
  return replace_commit(data) == 0 ? 0 : -1;
}
