// marovex: prints a phase space's header, scores its particles on an x-y grid
// with weight and energy cuts, saves and shows (or renders) the grid and the
// histograms asked for, and rewrites, exports, converts or merges phase spaces.
// Exit status: 0 success, 1 a failure, 2 a usage error.

#include <marovex/marovex.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "options.h"

namespace {

const int exit_success = 0;
const int exit_failure = 1;
const int exit_usage = 2;

const char* const mode_names[] = {"Number of particles", "Weighted number of particles", "Energy",
                                  "Weighted energy"};

int usage_error(const std::string& problem) {
  fprintf(stderr, "marovex: %s; see marovex -help\n", problem.c_str());
  return exit_usage;
}

// A progress line on a terminal: percentage and records per second.
class progress_line {
 public:
  void operator()(long long done, long long wanted) {
    double seconds = std::chrono::duration<double>(clock::now() - start_).count();
    double percent = wanted > 0 ? 100.0 * static_cast<double>(done) / wanted : 100.0;
    double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0.0;
    fprintf(stderr, "\r%5.1f%%  %lld of %lld records  %.0f records/s ", percent, done, wanted,
            rate);
    fflush(stderr);
    shown_ = true;
  }
  void end() {
    if (shown_) fputs("\n", stderr);
    shown_ = false;
  }

 private:
  using clock = std::chrono::steady_clock;
  clock::time_point start_ = clock::now();
  bool shown_ = false;
};

struct histogram_job {
  const histogram_request& request;
  int kind;
  const char* suffix;  // of the data file after the base name, and of its image
  std::unique_ptr<histogram> bins;
  std::string data_file;
};

// The selection of the options: the -latch, -r and -region tests and the
// types of every -type group (none with -type all).
particle_selection selection_of(const analysis_options& a) {
  particle_selection s = a.selection;
  s.types = 0;
  if (!a.every_type)
    for (unsigned bits : a.type_groups) s.types |= bits;
  return s;
}

// The -type groups each analysis is made for apart (none: one for all).
std::vector<unsigned> type_groups_of(const analysis_options& a) {
  std::vector<unsigned> groups;
  if (a.every_type) return groups;
  for (unsigned bits : a.type_groups)
    if (std::find(groups.begin(), groups.end(), bits) == groups.end()) groups.push_back(bits);
  return groups;
}

// The selection after `lead`, or "" when the options select every particle.
std::string selection_words(const tool_options& o, const char* lead) {
  const particle_selection s = selection_of(o.analyses);
  return s.takes_all() ? "" : lead + selection_text(s);
}

std::string png_beside(const std::string& png, const std::string& tag) {
  std::string stem = png;
  if (stem.size() > 4 && stem.compare(stem.size() - 4, 4, ".png") == 0)
    stem.resize(stem.size() - 4);
  return stem + "_" + tag + ".png";
}

std::string grid_title(const tool_options& o) {
  char text[512];
  snprintf(text, sizeof text,
           "%s: %s\nx %g to %g by %g cm, y %g to %g by %g cm, weight %g to %g, energy %g to %g "
           "MeV",
           o.file.c_str(), mode_names[o.plot_mode], o.xmin, o.xmax, o.dx, o.ymin, o.ymax, o.dy,
           o.wmin, o.wmax, o.emin, o.emax);
  return text + selection_words(o, "\nselection: ");
}

// The words a histogram's pictures show under its kind: the source and the
// particles counted (those the weight and kinetic energy windows accept).
std::string histogram_title(const tool_options& o) {
  char window[160];
  snprintf(window, sizeof window, ": particles of weight %g to %g and kinetic energy %g to %g MeV",
           o.wmin, o.wmax, o.emin, o.emax);
  return o.file + window + selection_words(o, "; selection: ");
}

// ---- The selection and the beam analyses

// What the grid's picture shows: the plot mode, or the fluence of -fluence.
std::string grid_value_label(const tool_options& o) {
  if (!o.analyses.fluence) return mode_names[o.plot_mode];
  return std::string(o.plot_mode >= 2 ? "energy fluence (MeV/cm^2" : "fluence (1/cm^2") +
         " per incident particle)";
}

// A distribution's files and images are named BASE_NAME[_TYPES] and FILE_NAME[_TYPES].png.
std::string distribution_tag(const distribution& d) {
  std::string tag = kind_info(d.request.kind).name;
  return d.types == 0 ? tag : tag + "_" + particle_types_tag(d.types);
}

// A distribution the tool has written, for its image.
struct written_distribution {
  distribution_table table;
  std::string file, tag;
};

// Options of the analyses that need another one ("" when none is missing).
std::string analysis_usage_problem(const tool_options& o) {
  const analysis_options& a = o.analyses;
  if (a.cosine && !a.fluence) return "-cosine weights the fluence of -fluence; add -fluence";
  if (a.csv && a.distributions.empty())
    return "-csv writes the distributions as CSV; add a distribution (such as -spectrum)";
  if (a.log_axes && (o.png.empty() || a.distributions.empty()))
    return "-log draws the distributions' images on log axes; add a distribution and -png";
  return "";
}

// Sets up the analysis the options ask for (none when they ask for none),
// before the pass: a request the source cannot give is refused (usage
// error) before anything is written.
int prepare_analysis(const tool_options& o, const phspheader& source,
                     std::unique_ptr<beam_analysis>& analysis) {
  const analysis_options& a = o.analyses;
  if (a.selection.latch_mode != particle_selection::latch_untested && !source_has_latch(source)) {
    fprintf(stderr,
            "NOTE: %s has no LATCH words (no extra long of type 2): -latch tests 0 for every "
            "particle\n",
            o.file.c_str());
  }
  if (!a.wanted()) return exit_success;
  analysis.reset(new beam_analysis());
  analysis->scoring.plot_mode = o.plot_mode;
  analysis->scoring.per_incident = a.fluence;
  analysis->scoring.cosine = a.cosine;
  analysis->incident = incident_of(source, a.histories, "-histories");
  if (a.fluence && !(analysis->incident.used > 0)) {
    const bool egs = source.phsp_type == egs_format_text;
    return usage_error("-fluence: " + o.file + " gives no count of incident particles (" +
                       (egs ? "NINC" : "ORIG_HISTORIES") + "); -histories N gives it");
  }
  std::string problem = analysis->prepare(source, o.file, a.distributions, type_groups_of(a));
  if (!problem.empty()) return usage_error(problem);
  return exit_success;
}

// Notes on the histories the pass met, where they limit the errors.
void print_history_notes(const tool_options& o, const beam_analysis& a) {
  const long long marks = a.histories_marked();
  if (marks == 0) {
    fprintf(stderr, "NOTE: %s holds no history marks: the analyses have no errors\n",
            o.file.c_str());
  } else if (a.incident.used > 0 && static_cast<double>(marks) > a.incident.used) {
    fprintf(stderr,
            "WARNING: %s holds %lld history marks, more than the %.10g incident particles (%s) "
            "the analyses use\n",
            o.file.c_str(), marks, a.incident.used, a.incident.from.c_str());
  } else if (a.incident.used <= 0) {
    fprintf(stderr,
            "NOTE: %s gives no count of incident particles: the errors are over the %lld "
            "histories marked (-histories N gives the count)\n",
            o.file.c_str(), marks);
  }
}

// A grid of the analysis's cells, laid out as the pass's grid.
int save_analysis_grid(const tool_options& o, const phspheader& source, const beam_analysis& a,
                       grid_content cells, const std::string& file,
                       const std::string& errors_file) {
  matrix values(source.grid->rows, source.grid->columns);
  const matrix& g = *source.grid;
  values.get_grid(g.x_spacing, g.y_spacing, g.x_minimum, g.y_shift);
  values.notes = grid_notes(source, o.file, a.scoring, &a, cells, errors_file);
  const bool errors = cells == grid_sum_errors || cells == grid_fluence_errors;
  if (grid_results(a, errors ? nullptr : &values, errors ? &values : nullptr) != 0)
    return exit_failure;
  return save_precise_grid(values, file) == 0 ? exit_success : exit_failure;
}

// After the pass: the grid saved again with its description, the grid of
// its fluence (-fluence) and of its cells' errors, and every distribution
// as text (and CSV). The fluence replaces the grid's cells for its image.
int write_analysis(const tool_options& o, phspheader& source, beam_analysis& a,
                   std::vector<written_distribution>& written) {
  a.close();
  print_history_notes(o, a);
  const std::string grid_file = source.base_name + "MATRIX";
  const bool fluence = a.scoring.per_incident || a.scoring.cosine;
  const std::string fluence_file = grid_file + "_FLUENCE";
  const std::string errors_file = a.has_errors() ? grid_file + "_ERRORS" : "";
  source.grid->notes = grid_notes(source, o.file, a.scoring, &a, grid_sums, errors_file,
                                  fluence ? fluence_file : "");
  if (source.grid->save_matrix(grid_file) != 0) return exit_failure;
  if (fluence) {
    if (save_analysis_grid(o, source, a, grid_fluence, fluence_file, errors_file) != exit_success)
      return exit_failure;
    printf("Fluence of the grid written to %s\n", fluence_file.c_str());
    if (grid_results(a, source.grid, nullptr) != 0) return exit_failure;
  }
  if (!errors_file.empty()) {
    if (save_analysis_grid(o, source, a, fluence ? grid_fluence_errors : grid_sum_errors,
                           errors_file, "") != exit_success)
      return exit_failure;
    printf("Errors of the grid written to %s\n", errors_file.c_str());
  }
  const std::vector<std::string> common = analysis_notes(a, source);
  for (const distribution& d : a.distributions) {
    written_distribution w;
    w.table = table_of(a, d);
    w.tag = distribution_tag(d);
    w.file = source.base_name + "_" + w.tag + ".txt";
    std::vector<std::string> notes = common;
    const std::vector<std::string> own = distribution_notes(a, d, w.table, source.selection);
    notes.insert(notes.end(), own.begin(), own.end());
    if (save_distribution(w.table, notes, w.file, false) != 0) return exit_failure;
    std::string also;
    if (o.analyses.csv) {
      const std::string csv = source.base_name + "_" + w.tag + ".csv";
      if (save_distribution(w.table, notes, csv, true) != 0) return exit_failure;
      also = " and " + csv;
    }
    printf("%c%s written to %s%s: %.6g below the bins, %.6g above (%s)\n",
           toupper(static_cast<unsigned char>(w.table.title[0])), w.table.title.c_str() + 1,
           w.file.c_str(), also.c_str(), w.table.underflow, w.table.overflow,
           w.table.outside_quantity.c_str());
    written.push_back(w);
  }
  return exit_success;
}

// The grid file the viewers show: the fluence's with -fluence.
std::string shown_grid_file(const tool_options& o, const phspheader& source) {
  return source.base_name + (o.analyses.fluence ? "MATRIX_FLUENCE" : "MATRIX");
}

// The images of the distributions, beside the -png image.
int render_analysis(const tool_options& o, const phspheader& source, const beam_analysis& a,
                    const std::vector<written_distribution>& written) {
  const std::string selection = selection_text(source.selection);
  for (const written_distribution& w : written) {
    const std::string image = png_beside(o.png, w.tag);
    if (render_distribution_png(w.table, w.file, image, distribution_title(a, w.table, selection),
                                o.analyses.log_axes) != 0)
      return exit_failure;
    printf("Distribution image written to %s\n", image.c_str());
  }
  return exit_success;
}

// Refuses, before anything is written, a colour map or image name that is a
// file of the source (the histogram images end in ".png" and cannot be one).
// Returns true when the outputs may be written.
bool outputs_spare_the_source(const tool_options& o, const phspheader& source) {
  const std::pair<const char*, const std::string*> outputs[] = {{"-color", &o.colormap},
                                                                {"-png", &o.png}};
  for (const auto& output : outputs) {
    if (output.second->empty() || !is_source_file(source, *output.second)) continue;
    fprintf(stderr, "marovex: %s: refusing to overwrite the input %s\n", output.first,
            output.second->c_str());
    return false;
  }
  return true;
}

// Saves the grid's colour map under the name the viewers are given, then
// shows or renders the grid and the histograms as the options ask.
int show_results(const tool_options& o, phspheader& source, histogram_job* jobs, int job_count) {
  const std::string grid_file = shown_grid_file(o, source);
  if (o.colormap != "colors" && source.grid->colorscale(o.colormap) != 0) return exit_failure;
  for (int i = 0; i < job_count; ++i) {
    histogram_job& job = jobs[i];
    if (!job.bins) continue;
    job.data_file = source.base_name + job.suffix;
    job.bins->title = histogram_title(o);
    if (job.bins->save_histogram(job.data_file.c_str()) != 0) return exit_failure;
    printf("Histogram written to %s: %lld below %g, %lld at or above %g (outside the bins)\n",
           job.data_file.c_str(), job.bins->underflow, static_cast<double>(job.bins->minimum),
           job.bins->overflow, static_cast<double>(job.bins->upper_edge()));
  }
  if (!o.png.empty()) {
    if (source.grid->render_png(grid_file, o.png, grid_title(o), grid_value_label(o)) != 0)
      return exit_failure;
    printf("Grid image written to %s\n", o.png.c_str());
    for (int i = 0; i < job_count; ++i) {
      histogram_job& job = jobs[i];
      if (!job.bins) continue;
      std::string image = png_beside(o.png, job.suffix);
      if (job.bins->render_png(job.data_file.c_str(), image.c_str()) != 0) return exit_failure;
      printf("Histogram image written to %s\n", image.c_str());
    }
    return exit_success;
  }
  if (o.noplot) return exit_success;
  const char* display = getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    fprintf(stderr,
            "marovex: no display, so no viewer was started; the grid is in %s (add -png FILE "
            "for an image)\n",
            grid_file.c_str());
    return exit_success;
  }
  int status = source.grid->plot_matrix(grid_file, o.colormap) == 0 ? exit_success : exit_failure;
  for (int i = 0; i < job_count; ++i)
    if (jobs[i].bins && jobs[i].bins->plot_histogram(jobs[i].data_file.c_str()) != 0)
      status = exit_failure;
  return status;
}

// What the cuts of a pass did, in one line, and a note for each window left
// at its default that refused anything (the user may not know it is there).
void print_cut_summary(const tool_options& o, const pass_counts& c) {
  printf(
      "Cuts: %lld records read, %lld accepted (weights %.6g), %lld refused by the weight window, "
      "%lld by the energy window",
      c.done, c.accepted, c.accepted_weight, c.refused_by_weight, c.refused_by_energy);
  if (c.scored_zero > 0) printf(", %lld scored 0", c.scored_zero);
  printf("; %lld accepted lie outside the x-y window\n", c.off_grid);
  const std::string selection = selection_words(o, "Selection: ");
  if (!selection.empty()) printf("%s: %lld refused\n", selection.c_str(), c.refused_by_selection);
  const char* const default_note =
      "NOTE: the default %s window %g to %g refused %lld particles; %s MIN MAX widens it\n";
  if (!o.weight_window_given && c.refused_by_weight > 0) {
    printf(default_note, "weight", o.wmin, o.wmax, c.refused_by_weight, "-w");
  }
  if (!o.energy_window_given && c.refused_by_energy > 0) {
    printf(default_note, "kinetic energy", o.emin, o.emax, c.refused_by_energy, "-e");
  }
}

// Writes the IAEA header of the source; its counts and statistics come from
// one more pass over its records.
int export_iaea_header(const tool_options& o, phspheader& source) {
  headerstats stats;
  stats.initialise();
  if (gather_statistics(source, stats) != 0) return exit_failure;
  return source.write_IAEAheader(o.iaeaheader, &stats) == 0 ? exit_success : exit_failure;
}

int run_source(const tool_options& o) {
  FILE* probe = fopen(o.file.c_str(), "rb");
  if (probe == nullptr) {
    fprintf(stderr, "marovex: cannot read %s: %s; see marovex -help\n", o.file.c_str(),
            strerror(errno));
    return exit_failure;
  }
  fclose(probe);
  std::unique_ptr<phspheader> opened;
  try {
    opened.reset(new phspheader(o.file));
  } catch (const std::exception&) {
    return usage_error(o.file +
                       " is not a phase-space file name (.egsphsp1, .egsphsp2, .egsphsp3 or "
                       ".IAEAheader)");
  }
  phspheader& source = *opened;
  if (source.source_status != 0) return exit_failure;
  if (!outputs_spare_the_source(o, source)) return exit_failure;
  source.print_phspheader();

  if (source.set_cuts(o.events, o.xmin, o.xmax, o.ymin, o.ymax, o.dx, o.dy, o.wmin, o.wmax, o.emin,
                      o.emax) != 0)
    return usage_error("the -x and -y windows give no usable grid");
  if (o.events > source.record_count()) {
    fprintf(stderr, "NOTE: -n %d is more than the %lld records of %s; reading %lld\n", o.events,
            source.record_count(), o.file.c_str(), source.record_count());
  }
  source.selection = selection_of(o.analyses);
  analysis_scoring plain;
  plain.plot_mode = o.plot_mode;
  source.grid->notes = grid_notes(source, o.file, plain, nullptr, grid_sums, "");
  std::unique_ptr<beam_analysis> analysis;
  const int prepared = prepare_analysis(o, source, analysis);
  if (prepared != exit_success) return prepared;

  histogram_job jobs[] = {{o.weight_histogram, 1, "WHIST", nullptr, ""},
                          {o.energy_histogram, 2, "EHIST", nullptr, ""}};
  for (histogram_job& job : jobs) {
    if (!job.request.wanted) continue;
    job.bins.reset(
        new histogram(job.request.minimum, job.request.maximum, job.request.binsize, job.kind));
    if (job.bins->bins == 0) return exit_failure;
    job.bins->fill_histogram();
  }
  histogram* weights = jobs[0].bins.get();
  histogram* energies = jobs[1].bins.get();
  beam_analysis* analysed = analysis.get();
  if (weights != nullptr || energies != nullptr || analysed != nullptr) {
    source.on_chunk = [weights, energies, analysed](const particle_chunk& chunk) {
      const particle_columns& p = *chunk.particles;
      for (size_t i = 0; i < chunk.size && (weights != nullptr || energies != nullptr); ++i) {
        if (chunk.accepted[i] == 0) continue;
        if (weights != nullptr) weights->putin_histogram(p.weight[i]);
        if (energies != nullptr) energies->putin_histogram(p.kinetic_energy[i]);
      }
      if (analysed != nullptr) analysed->consume(chunk);
    };
  }
  progress_line progress;
  if (isatty(STDERR_FILENO)) source.progress = [&](long long d, long long w) { progress(d, w); };
  source.start_viewers = false;  // the tool shows the grid itself, with the chosen colour map
  source.pass_energy = energy_kinetic;
  source.load_particles(o.plot_mode, 0);
  progress.end();
  source.on_chunk = nullptr;
  if (source.pass_status != 0) return exit_failure;
  print_cut_summary(o, source.last_pass);
  std::vector<written_distribution> written;
  if (analysed != nullptr && write_analysis(o, source, *analysed, written) != exit_success)
    return exit_failure;
  printf("Grid written to %sMATRIX\n", source.base_name.c_str());

  int status = show_results(o, source, jobs, 2);
  if (status != exit_success) return status;
  if (analysed != nullptr && !o.png.empty()) {
    status = render_analysis(o, source, *analysed, written);
    if (status != exit_success) return status;
  }

  if (!o.iaeaheader.empty()) {
    status = export_iaea_header(o, source);
    if (status != exit_success) return status;
    printf("IAEA header written to %s\n", o.iaeaheader.c_str());
  }
  if (!o.toiaea.empty()) {
    if (convert_egs_to_iaea(source, o.toiaea, o.z) != 0) return exit_failure;
    printf("IAEA phase space written to %s.IAEAheader and %s.IAEAphsp\n", o.toiaea.c_str(),
           o.toiaea.c_str());
  }
  if (!o.toegs.empty()) {
    if (convert_iaea_to_egs(source, o.toegs) != 0) return exit_failure;
    printf("EGS phase space written to %s\n", o.toegs.c_str());
  }
  if (o.rewrite) {
    std::string output = o.output.empty() ? source.base_name + "_cut.egsphsp1" : o.output;
    int rewritten = source.write_EGSphsp(output);
    progress.end();
    if (rewritten != 0) return exit_failure;
    print_cut_summary(o, source.last_pass);
    printf("Rewritten phase space: %s\n", output.c_str());
  }
  return exit_success;
}

}  // namespace

int main(int argc, char** argv) {
  tool_options options;
  std::string problem = parse_options(argc, argv, options);
  if (!problem.empty()) return usage_error(problem);
  if (options.help) {
    print_help();
    return exit_success;
  }
  if (!options.output.empty() && !options.rewrite)
    return usage_error("-o names the output of -rewrite; add -rewrite");
  if (options.z_given && options.toiaea.empty())
    return usage_error("-z gives the z of the records of -toiaea; add -toiaea");
  const std::string analysis_problem = analysis_usage_problem(options);
  if (!analysis_problem.empty()) return usage_error(analysis_problem);
  if (options.version) {
    printf("marovex %s\n", MAROVEX_VERSION);
    return exit_success;
  }
  if (!options.merge_output.empty()) {
    if (merge_iaea_sources(options.merge_output, options.merge_inputs, "marovex: -merge") != 0)
      return exit_failure;
    printf("Merged phase space written to %s.IAEAheader and %s.IAEAphsp\n",
           options.merge_output.c_str(), options.merge_output.c_str());
    if (options.file.empty()) return exit_success;
  }
  if (options.file.empty()) return usage_error("no phase-space file given (-file NAME)");
  return run_source(options);
}
