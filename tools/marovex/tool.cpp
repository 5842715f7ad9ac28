// SPDX-License-Identifier: MIT
// The marovex run: options, the check of every output against every input,
// the merge, then the source's pass and what it is asked to write.

#include "tool.h"

#include <marovex/marovex.h>
#include <sys/stat.h>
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
#include <vector>

#include "options.h"

namespace {

const int exit_success = 0;
const int exit_failure = 1;
const int exit_usage = 2;

const char* const mode_names[] = {"Number of particles", "Weighted number of particles", "Energy",
                                  "Weighted energy"};

// The files a run writes by default: the grid beside the source, the colour
// scale in the working directory (which the pass always writes), the
// histograms beside the source, the rewrite beside the source.
const char* const grid_suffix = "MATRIX";
const char* const colour_file = "colors";
const char* const weight_histogram_suffix = "WHIST";
const char* const energy_histogram_suffix = "EHIST";
const char* const rewrite_suffix = "_cut.egsphsp1";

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
  const std::string grid_file = source.grid_file;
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
  return source.grid_file + (o.analyses.fluence ? "_FLUENCE" : "");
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

std::string grid_file_of(const tool_options& o, const std::string& base) {
  return o.matrix.empty() ? base + grid_suffix : o.matrix;
}

std::string rewrite_output_of(const tool_options& o, const std::string& base) {
  return o.output.empty() ? base + rewrite_suffix : o.output;
}

// One file a run is to write, with what names it in a message: its option,
// or what the file is when it has its default name.
struct planned_output {
  std::string label;
  std::string path;
};

// Every file the run over the source of base name `base` writes.
std::vector<planned_output> source_outputs(const tool_options& o, const std::string& base) {
  const std::string grid = grid_file_of(o, base);
  std::vector<planned_output> out = {{o.matrix.empty() ? "the grid file" : "-matrix", grid}};
  if (o.png.empty() && !o.noplot) out.push_back({"the grid's PostScript file", grid + ".ps"});
  out.push_back({"the colour file", colour_file});
  if (o.colormap != colour_file) out.push_back({"-color", o.colormap});
  if (!o.png.empty()) out.push_back({"-png", o.png});
  const struct {
    const histogram_request& request;
    const char* option;
    const char* suffix;
  } histograms[] = {{o.weight_histogram, "-whist", weight_histogram_suffix},
                    {o.energy_histogram, "-ehist", energy_histogram_suffix}};
  for (const auto& h : histograms) {
    if (!h.request.wanted) continue;
    out.push_back({h.option, base + h.suffix});
    if (!o.png.empty()) out.push_back({"-png", png_beside(o.png, h.suffix)});
  }
  if (!o.iaeaheader.empty()) out.push_back({"-iaeaheader", o.iaeaheader});
  if (!o.toiaea.empty()) {
    out.push_back({"-toiaea", o.toiaea + iaea_header_suffix});
    out.push_back({"-toiaea", o.toiaea + iaea_data_suffix});
  }
  if (!o.toegs.empty()) out.push_back({"-toegs", o.toegs});
  if (o.rewrite) out.push_back({o.output.empty() ? "-rewrite" : "-o", rewrite_output_of(o, base)});
  return out;
}

// True when none of `outputs` is one of `inputs`; otherwise false, after a
// message naming the first that is.
bool outputs_spare(const std::vector<planned_output>& outputs,
                   const std::vector<std::string>& inputs) {
  std::vector<std::string> paths;
  for (const planned_output& output : outputs) paths.push_back(output.path);
  const int over = output_over_input(paths, inputs);
  if (over < 0) return true;
  fprintf(stderr, "marovex: %s: refusing to overwrite the input %s\n",
          outputs[static_cast<size_t>(over)].label.c_str(),
          outputs[static_cast<size_t>(over)].path.c_str());
  return false;
}

// Checks every file the run will write against every phase space it reads,
// through links too, before anything is written: the merge's outputs against
// its inputs, the source's outputs against the source and the merge's inputs
// (the source itself may be the merge's output, which it reads once written).
bool outputs_spare_the_inputs(const tool_options& o) {
  std::vector<std::string> merge_inputs;
  for (const std::string& input : o.merge_inputs) {
    for (const std::string& file : phase_space_files(input)) merge_inputs.push_back(file);
  }
  if (!o.merge_output.empty() && !outputs_spare({{"-merge", o.merge_output + iaea_header_suffix},
                                                 {"-merge", o.merge_output + iaea_data_suffix}},
                                                merge_inputs)) {
    return false;
  }
  std::string format, base;
  if (o.file.empty() || !phase_space_name(o.file, format, base)) return true;
  std::vector<std::string> inputs = phase_space_files(o.file);
  inputs.insert(inputs.end(), merge_inputs.begin(), merge_inputs.end());
  return outputs_spare(source_outputs(o, base), inputs);
}

// The grid is saved after the whole pass, beside the source unless -matrix
// names another file: a directory that cannot take it is told before the
// pass, with the way around it. Returns true when the grid can be written
// as far as can be told.
bool grid_file_can_be_written(const tool_options& o) {
  std::string format, base;
  if (o.file.empty() || !phase_space_name(o.file, format, base)) return true;
  if (access(o.file.c_str(), R_OK) != 0) return true;  // the source's own message comes first
  const std::string grid = grid_file_of(o, base);
  struct stat existing;
  const bool exists = stat(grid.c_str(), &existing) == 0;
  if (exists && !S_ISREG(existing.st_mode)) return true;  // a device or pipe, written in place
  const size_t slash = grid.rfind('/');
  const std::string directory = slash == std::string::npos ? "."
                                : slash == 0               ? "/"
                                                           : grid.substr(0, slash);
  // A new grid goes to a temporary file beside it, which replaces an earlier
  // one only if that may be written.
  if (access(directory.c_str(), W_OK | X_OK) == 0 && (!exists || access(grid.c_str(), W_OK) == 0))
    return true;
  fprintf(stderr, "marovex: cannot write the grid file %s: %s; -matrix FILE names another\n",
          grid.c_str(), strerror(errno));
  return false;
}

// Saves the grid's colour map under the name the viewers are given, then
// shows or renders the grid and the histograms as the options ask.
int show_results(const tool_options& o, phspheader& source, histogram_job* jobs, int job_count) {
  const std::string grid_file = shown_grid_file(o, source);
  if (o.colormap != colour_file && source.grid->colorscale(o.colormap) != 0) return exit_failure;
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
// the grid's pass (`gathered`) where it read them all, else from one more
// pass over its records.
int export_iaea_header(const tool_options& o, phspheader& source, headerstats* gathered) {
  headerstats stats;
  stats.initialise();
  if (gathered != nullptr) {
    stats = *gathered;
  } else if (gather_statistics(source, stats) != 0) {
    return exit_failure;
  }
  return source.write_IAEAheader(o.iaeaheader, &stats) == 0 ? exit_success : exit_failure;
}

// ---------------------------------------------------------------- the doctor and the file
// operations

// Problems of the doctor's and the file operations' options together.
std::string operation_problem(const tool_options& o) {
  const bool check = !o.check_files.empty();
  if (o.json && !check) return "-json prints the report of -check; add -check FILE";
  if (!o.fixheader.empty() && !check)
    return "-fixheader writes the file of -check anew; add -check FILE";
  if (!o.fixheader.empty() && o.check_files.size() > 1)
    return "-fixheader writes one file anew; give -check one file";
  if (check && (!o.file.empty() || !o.merge_output.empty() || !o.combine_output.empty()))
    return "-check examines its files alone; give no -file, -merge or -combine with it";
  if (o.seed_given && o.sample_every == 0)
    return "-seed draws the histories of -sample; add -sample";
  if (o.sample_every > 0 && !o.rewrite && o.toiaea.empty() && o.toegs.empty() && o.split_parts == 0)
    return "-sample thins what -rewrite, -toiaea, -toegs or -split write; add one of them";
  if (o.transform_given && !o.iaeaheader.empty())
    return "-iaeaheader describes the source as it is stored; give it no -translate, -rotate or "
           "-reflect";
  return "";
}

// Checks the files of -check and prints their reports; with -fixheader
// writes the one file anew with a header that says what its data hold.
// Exit status 0 only when every file is sound.
int run_check(const tool_options& o) {
  std::vector<check_report> reports;
  bool sound = true;
  for (const std::string& file : o.check_files) {
    reports.push_back(check_phase_space(file));
    sound = sound && reports.back().sound();
  }
  if (o.json) {
    print_check_reports_json(stdout, reports);
  } else {
    for (const check_report& r : reports) print_check_report(r.status == 0 ? stdout : stderr, r);
  }
  if (!o.fixheader.empty()) {
    const check_report& r = reports.front();
    if (write_fixed_header(r, o.fixheader) != 0) return exit_failure;
    fprintf(o.json ? stderr : stdout, "Corrected header written to %s\n",
            fixed_header_name(r, o.fixheader).c_str());
  }
  return sound ? exit_success : exit_failure;
}

int run_combine(const tool_options& o) {
  if (combine_egs_files(o.combine_output, o.combine_inputs, o.transform, "marovex: -combine") != 0)
    return exit_failure;
  printf("Combined phase space written to %s\n", o.combine_output.c_str());
  return exit_success;
}

// Makes the source read one primary history in N for the writers after it.
int thin_source(const tool_options& o, phspheader& source) {
  history_sample sample;
  sample.every = o.sample_every;
  sample.random = o.seed_given;
  sample.seed = o.seed;
  if (sample_histories(source, sample) != 0) return exit_failure;
  printf("Writing one primary history in %d: %lld records\n", o.sample_every,
         source.record_count());
  return exit_success;
}

int write_split(const tool_options& o, phspheader& source) {
  if (split_phase_space(source, o.split_parts, o.split_output) != 0) return exit_failure;
  printf("Phase space split into %s",
         split_part_name(source, o.split_output, 1, o.split_parts).c_str());
  if (o.split_parts > 1) {
    printf(" to %s", split_part_name(source, o.split_output, o.split_parts, o.split_parts).c_str());
  }
  printf("\n");
  return exit_success;
}

// ----------------------------------------------------------------

// The outputs the grid's pass writes as it reads, so that the data are read
// once: the rewrite, and the conversion of the source's format (one from
// the other format fails after the pass, where it always has), unless they
// are to read the histories -sample keeps.
struct outputs_in_pass {
  bool rewrites = false, converting = false;
  pass_rewrite rewrite;
  pass_conversion conversion;

  // Opens them before the pass: 0, or -1 with a message, nothing written.
  int start(const tool_options& o, phspheader& source) {
    if (o.sample_every > 0) return 0;
    rewrites = o.rewrite;
    if (rewrites && rewrite.start(source, rewrite_output_of(o, source.base_name)) != 0) return -1;
    const bool egs = source.phsp_type == egs_format_text;
    converting = !(egs ? o.toiaea : o.toegs).empty();
    if (!converting) return 0;
    return egs ? conversion.start_egs_to_iaea(source, o.toiaea, o.z)
               : conversion.start_iaea_to_egs(source, o.toegs);
  }
  // Whether the pass wrote the conversion to IAEA (`to_iaea`) or to EGS.
  bool converts(const phspheader& source, bool to_iaea) const {
    return converting && (source.phsp_type == egs_format_text) == to_iaea;
  }
  // After a failed pass: each says that it is not written.
  void abandon() {
    if (rewrites) rewrite.finish();
    if (converting) conversion.finish();
  }
};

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
  source.transform = o.transform;
  source.print_phspheader();

  if (source.set_cuts(o.events, o.xmin, o.xmax, o.ymin, o.ymax, o.dx, o.dy, o.wmin, o.wmax, o.emin,
                      o.emax) != 0)
    return usage_error("the -x and -y windows give no usable grid");
  if (o.events > source.record_count()) {
    fprintf(stderr, "NOTE: -n %d is more than the %lld records of %s; reading %lld\n", o.events,
            source.record_count(), o.file.c_str(), source.record_count());
  }
  source.selection = selection_of(o.analyses);
  source.grid_file = grid_file_of(o, source.base_name);
  analysis_scoring plain;
  plain.plot_mode = o.plot_mode;
  source.grid->notes = grid_notes(source, o.file, plain, nullptr, grid_sums, "");
  std::unique_ptr<beam_analysis> analysis;
  const int prepared = prepare_analysis(o, source, analysis);
  if (prepared != exit_success) return prepared;

  histogram_job jobs[] = {{o.weight_histogram, 1, weight_histogram_suffix, nullptr, ""},
                          {o.energy_histogram, 2, energy_histogram_suffix, nullptr, ""}};
  for (histogram_job& job : jobs) {
    if (!job.request.wanted) continue;
    job.bins.reset(
        new histogram(job.request.minimum, job.request.maximum, job.request.binsize, job.kind));
    if (job.bins->bins == 0) return exit_failure;
    job.bins->fill_histogram();
  }
  source.weight_histogram = jobs[0].bins.get();
  source.energy_histogram = jobs[1].bins.get();
  beam_analysis* analysed = analysis.get();
  source.analysis = analysed;
  // The header's statistics from the grid's pass, where it reads them all.
  headerstats header_stats;
  header_stats.initialise();
  headerstats* gathered =
      !o.iaeaheader.empty() && pass_reads_all_statistics(source) ? &header_stats : nullptr;
  if (gathered != nullptr) {
    const phspheader* read = &source;
    source.on_chunk = [gathered, read](const particle_chunk& chunk) {
      gather_chunk_statistics(*read, chunk, *gathered);
    };
  }
  progress_line progress;
  if (isatty(STDERR_FILENO)) source.progress = [&](long long d, long long w) { progress(d, w); };
  source.start_viewers = false;  // the tool shows the grid itself, with the chosen colour map
  source.pass_energy = energy_kinetic;
  source.pass_threads = o.threads;
  outputs_in_pass beside;
  if (beside.start(o, source) != 0) return exit_failure;
  source.load_particles(o.plot_mode, 0);
  progress.end();
  source.on_chunk = nullptr;
  source.weight_histogram = source.energy_histogram = nullptr;
  source.analysis = nullptr;
  if (source.pass_status != 0) {
    beside.abandon();
    return exit_failure;
  }
  print_cut_summary(o, source.last_pass);
  std::vector<written_distribution> written;
  if (analysed != nullptr && write_analysis(o, source, *analysed, written) != exit_success)
    return exit_failure;
  printf("Grid written to %s\n", source.grid_file.c_str());

  int status = show_results(o, source, jobs, 2);
  if (status != exit_success) return status;
  if (analysed != nullptr && !o.png.empty()) {
    status = render_analysis(o, source, *analysed, written);
    if (status != exit_success) return status;
  }

  if (!o.iaeaheader.empty()) {
    status = export_iaea_header(o, source, gathered);
    if (status != exit_success) return status;
    printf("IAEA header written to %s\n", o.iaeaheader.c_str());
  }
  if (o.sample_every > 0 && thin_source(o, source) != exit_success) return exit_failure;
  if (!o.toiaea.empty()) {
    if ((beside.converts(source, true) ? beside.conversion.finish()
                                        : convert_egs_to_iaea(source, o.toiaea, o.z)) != 0)
      return exit_failure;
    printf("IAEA phase space written to %s.IAEAheader and %s.IAEAphsp\n", o.toiaea.c_str(),
           o.toiaea.c_str());
  }
  if (!o.toegs.empty()) {
    if ((beside.converts(source, false) ? beside.conversion.finish()
                                         : convert_iaea_to_egs(source, o.toegs)) != 0)
      return exit_failure;
    printf("EGS phase space written to %s\n", o.toegs.c_str());
  }
  if (o.split_parts > 0 && write_split(o, source) != exit_success) return exit_failure;
  if (o.rewrite) {
    std::string output = rewrite_output_of(o, source.base_name);
    int rewritten = beside.rewrites ? beside.rewrite.finish() : source.write_EGSphsp(output);
    progress.end();
    if (rewritten != 0) return exit_failure;
    print_cut_summary(o, source.last_pass);
    printf("Rewritten phase space: %s\n", output.c_str());
  }
  return exit_success;
}

}  // namespace

int run_marovex(int argc, const char* const* argv) {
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
  const std::string operation = operation_problem(options);
  if (!operation.empty()) return usage_error(operation);
  if (options.version) {
    printf("marovex %s\n", MAROVEX_VERSION);
    return exit_success;
  }
  if (!options.check_files.empty()) return run_check(options);
  if (!outputs_spare_the_inputs(options) || !grid_file_can_be_written(options)) return exit_failure;
  if (!options.combine_output.empty()) {
    if (run_combine(options) != exit_success) return exit_failure;
    if (options.file.empty() && options.merge_output.empty()) return exit_success;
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
