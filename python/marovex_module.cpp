// SPDX-License-Identifier: MIT
// The extension module behind the Python package `marovex` (marovex/__init__.py
// gives the Python-facing names and their documentation): phase-space sources
// read in chunks into numpy arrays by the library's read_particles, the
// library's pass, its writers, conversions and merge.
//
// Everything the library prints is captured at the file-descriptor level
// around each call: standard output goes on to Python's sys.stdout, standard
// error becomes the message of a marovex.Error when the call failed and
// marovex.MarovexWarning warnings when it succeeded. The library is used
// from one thread at a time, so every call keeps the GIL.

#include <fcntl.h>
#include <marovex/marovex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

// ------------------------------------------------------------ library output

PyObject* error_type = nullptr;
PyObject* warning_type = nullptr;

struct captured {
  std::string out;
  std::string err;
};

// One anonymous file per standard stream, reused by every capture, in
// memory where the system can (memfd), else an unlinked temporary file:
// nothing stays behind.
int sinks[3] = {-1, -1, -1};

int sink_for(int fd) {
  if (sinks[fd] < 0) {
    sinks[fd] = memfd_create("marovex-output", MFD_CLOEXEC);
    FILE* file = sinks[fd] < 0 ? tmpfile() : nullptr;
    if (file != nullptr) sinks[fd] = fileno(file);
  }
  return sinks[fd];
}

// What the library wrote into the sink of `fd`, which is then emptied for
// the next capture (most calls write nothing, and emptying a file costs); a
// sink that cannot be emptied is let go for a new one.
std::string take_contents(int fd) {
  const int sink = sinks[fd];
  struct stat status;
  if (sink < 0 || fstat(sink, &status) != 0 || status.st_size <= 0) return "";
  std::string text(static_cast<size_t>(status.st_size), '\0');
  ssize_t got = pread(sink, &text[0], text.size(), 0);
  text.resize(got > 0 ? static_cast<size_t>(got) : 0);
  if (ftruncate(sink, 0) != 0 || lseek(sink, 0, SEEK_SET) != 0) {
    close(sink);
    sinks[fd] = -1;
  }
  return text;
}

// Standard output and standard error redirected into the sinks while it
// lives; a stream that cannot be redirected is left as it is.
class output_capture {
 public:
  output_capture() {
    flush_all();
    for (redirect& r : streams_) {
      r.sink = sink_for(r.fd);
      if (r.sink < 0) continue;
      r.saved = fcntl(r.fd, F_DUPFD_CLOEXEC, 0);
      if (r.saved >= 0 && dup2(r.sink, r.fd) < 0) {
        close(r.saved);
        r.saved = -1;
      }
    }
  }
  ~output_capture() { restore(); }
  output_capture(const output_capture&) = delete;
  output_capture& operator=(const output_capture&) = delete;

  captured finish() {
    restore();
    return {streams_[0].text, streams_[1].text};
  }

 private:
  struct redirect {
    explicit redirect(int stream) : fd(stream) {}
    int fd;
    int sink = -1;
    int saved = -1;
    std::string text;
  };
  static void flush_all() {
    std::cout.flush();
    std::cerr.flush();
    fflush(stdout);
    fflush(stderr);
  }
  void restore() {
    flush_all();
    for (redirect& r : streams_) {
      if (r.saved < 0) continue;
      dup2(r.saved, r.fd);
      close(r.saved);
      r.saved = -1;
      r.text = take_contents(r.fd);
    }
  }
  redirect streams_[2] = {redirect(STDOUT_FILENO), redirect(STDERR_FILENO)};
};

// Text of the library as Python text: its bytes as UTF-8, any other byte
// kept as a surrogate (header texts, which go back to files) or replaced
// (messages, which are read).
py::str python_text(const std::string& text, const char* errors) {
  PyObject* decoded =
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), errors);
  if (decoded == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(decoded);
}
py::str header_text(const std::string& text) { return python_text(text, "surrogateescape"); }
py::str message_text(const std::string& text) { return python_text(text, "replace"); }

std::string trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

void to_python_stdout(const std::string& text) {
  if (text.empty()) return;
  py::object out = py::module_::import("sys").attr("stdout");
  if (!out.is_none()) out.attr("write")(message_text(text));
}

// The stack level of a warning that names the caller of the package: the
// first frame outside it.
int caller_level() {
  int level = 1;
  py::object frame = py::module_::import("sys").attr("_getframe")(0);
  while (!frame.is_none()) {
    const std::string module = py::str(frame.attr("f_globals").attr("get")("__name__", ""));
    if (module != "marovex" && module.rfind("marovex.", 0) != 0) break;
    frame = frame.attr("f_back");
    ++level;
  }
  return level;
}

// What a call that succeeded printed: its output on sys.stdout, each line of
// its standard error as a warning.
void pass_on(const captured& c) {
  to_python_stdout(c.out);
  if (c.err.empty()) return;
  const int level = caller_level();
  py::object warn = py::module_::import("warnings").attr("warn");
  size_t start = 0;
  while (start < c.err.size()) {
    size_t end = c.err.find('\n', start);
    if (end == std::string::npos) end = c.err.size();
    const std::string line = trimmed(c.err.substr(start, end - start));
    start = end + 1;
    if (line.empty()) continue;
    warn(message_text(line), py::handle(warning_type), level);
  }
}

// A call that failed: its output on sys.stdout, and marovex.Error with what
// it said on standard error (or `otherwise` when it said nothing).
[[noreturn]] void raise_failure(const captured& c, const std::string& otherwise) {
  to_python_stdout(c.out);
  const std::string said = trimmed(c.err);
  PyErr_SetObject(error_type, message_text(said.empty() ? otherwise : said).ptr());
  throw py::error_already_set();
}

// A file name as the library takes it: any bytes but NUL, which would end
// the name early and open some other file.
std::string file_name(const py::bytes& name) {
  std::string text = name;
  if (text.empty()) throw py::value_error("an empty file name");
  if (text.find('\0') != std::string::npos)
    throw py::value_error("a file name holds a NUL character");
  return text;
}

// ------------------------------------------------------------ arrays

// Input arrays, made C-contiguous of the element type (the package has
// checked their kinds, so no value is cast silently).
template <typename T>
using input_array = py::array_t<T, py::array::c_style | py::array::forcecast>;
using float_array = input_array<float>;

// The columns of a chunk, owned by the numpy arrays made over them (through
// one capsule); when the last of them goes, the columns go back to their
// source's pool for its next chunk, or are freed.
struct column_pool {
  static constexpr size_t kept = 2;
  std::vector<std::unique_ptr<particle_columns>> free;

  std::unique_ptr<particle_columns> take() {
    if (free.empty()) return std::unique_ptr<particle_columns>(new particle_columns());
    std::unique_ptr<particle_columns> columns = std::move(free.back());
    free.pop_back();
    return columns;
  }
};

struct held_columns {
  std::unique_ptr<particle_columns> columns;
  std::weak_ptr<column_pool> pool;
};

void release_columns(void* pointer) {
  std::unique_ptr<held_columns> held(static_cast<held_columns*>(pointer));
  std::shared_ptr<column_pool> pool = held->pool.lock();
  if (pool && pool->free.size() < column_pool::kept) pool->free.push_back(std::move(held->columns));
}

template <typename T>
py::array column_array(const std::vector<T>& column, const py::capsule& owner,
                       py::dtype type = py::dtype::of<T>()) {
  const py::ssize_t n = static_cast<py::ssize_t>(column.size());
  return py::array(type, {n}, {static_cast<py::ssize_t>(sizeof(T))}, column.data(), owner);
}

template <typename T>
py::array table_array(const std::vector<T>& values, size_t rows, int per_row,
                      const py::capsule& owner) {
  const py::ssize_t width = per_row, item = static_cast<py::ssize_t>(sizeof(T));
  return py::array(py::dtype::of<T>(), {static_cast<py::ssize_t>(rows), width},
                   {width * item, item}, values.data(), owner);
}

py::dict chunk_of(std::unique_ptr<particle_columns> columns,
                  const std::shared_ptr<column_pool>& pool) {
  const particle_columns& c = *columns;
  py::capsule owner(new held_columns{std::move(columns), pool}, release_columns);
  py::dict chunk;
  const std::pair<const char*, const std::vector<float>*> floats[] = {
      {"x", &c.x},           {"y", &c.y},
      {"z", &c.z},           {"u", &c.u},
      {"v", &c.v},           {"w", &c.w},
      {"energy", &c.energy}, {"kinetic_energy", &c.kinetic_energy},
      {"weight", &c.weight}, {"charge", &c.charge},
      {"zlast", &c.zlast}};
  for (const auto& column : floats) chunk[column.first] = column_array(*column.second, owner);
  chunk["type"] = column_array(c.type, owner);
  chunk["latch"] = column_array(c.latch, owner);
  // 0 or 1 in each byte, so the bytes are numpy booleans as they stand.
  chunk["new_history"] = column_array(c.new_history, owner, py::dtype::of<bool>());
  chunk["extra_floats"] = table_array(c.extra_floats, c.size(), c.extra_float_count, owner);
  chunk["extra_longs"] = table_array(c.extra_longs, c.size(), c.extra_long_count, owner);
  return chunk;
}

// A 1-D input array of `n` values, or a ValueError naming it.
template <typename A>
void check_length(const A& array, const char* name, py::ssize_t n) {
  if (array.ndim() != 1 || array.shape(0) != n)
    throw py::value_error(std::string(name) + " must be a 1-D array of " + std::to_string(n) +
                          " values");
}

template <typename A>
void check_table(const A& array, const char* name, py::ssize_t n) {
  if (array.ndim() != 2 || array.shape(0) != n || array.shape(1) > iaea_max_extra)
    throw py::value_error(std::string(name) + " must be a 2-D array of " + std::to_string(n) +
                          " rows and at most " + std::to_string(iaea_max_extra) + " columns");
}

// ------------------------------------------------------------ sources

// Opens `name`, or raises marovex.Error with the library's message.
std::unique_ptr<phspheader> open_source(const std::string& name) {
  std::unique_ptr<phspheader> source;
  captured said;
  std::string not_a_name;  // the refusal of a name without a phase-space suffix
  {
    output_capture capture;
    try {
      source.reset(new phspheader(name));
    } catch (const phsp_name_error& e) {
      not_a_name = e.what();
    }
    said = capture.finish();
  }
  if (!not_a_name.empty()) raise_failure(captured{said.out, ""}, not_a_name);
  if (source->source_status != 0) raise_failure(said, "cannot open " + name);
  pass_on(said);
  return source;
}

bool is_egs(const phspheader& h) { return h.phsp_type == egs_format_text; }

py::dict egs_header(const phspheader& h) {
  py::dict d;
  d["mode"] = h.mode;
  d["total_particles"] = h.total_particles;
  d["photon_particles"] = h.photon_particles;
  d["max_energy"] = h.max_energy;
  d["min_energy"] = h.min_energy;
  d["incident_particles"] = h.incident_particles;
  d["title"] = header_text(h.title);
  d["record_length"] = h.particle->egs_record_length;
  return d;
}

py::dict iaea_header(const phspheader& h) {
  const phspparticle& p = *h.particle;
  py::dict d;
  d["iaea_index"] = h.iaea_index;
  d["title"] = header_text(h.title);
  d["file_type"] = header_text(h.file_type);
  d["checksum"] = h.checksum;
  d["x_stored"] = p.x_stored;
  d["y_stored"] = p.y_stored;
  d["z_stored"] = p.z_stored;
  d["u_stored"] = p.u_stored;
  d["v_stored"] = p.v_stored;
  d["w_stored"] = p.w_stored;
  d["weight_stored"] = p.weight_stored;
  d["extra_floats_stored"] = p.extra_floats_stored;
  d["extra_longs_stored"] = p.extra_longs_stored;
  d["extra_float_types"] = h.extra_float_types;
  d["extra_long_types"] = h.extra_long_types;
  d["record_constant"] = h.record_constant;
  d["record_constants"] = std::vector<float>(h.record_constants, h.record_constants + 7);
  d["record_length"] = h.record_length;
  d["byte_order"] = h.byte_order;
  d["orig_histories"] = h.orig_histories;
  d["particles"] = h.particles;
  d["photons"] = h.photons;
  d["electrons"] = h.electrons;
  d["positrons"] = h.positrons;
  d["photon_cutoff"] = h.photon_cutoff;
  d["particle_cutoff"] = h.particle_cutoff;
  d["photon_emin"] = h.photon_emin;
  d["photon_emax"] = h.photon_emax;
  d["electron_emin"] = h.electron_emin;
  d["electron_emax"] = h.electron_emax;
  return d;
}

py::dict counts_of(const pass_counts& c) {
  py::dict d;
  d["done"] = c.done;
  d["accepted"] = c.accepted;
  d["photons"] = c.photons;
  d["refused_by_weight"] = c.refused_by_weight;
  d["refused_by_energy"] = c.refused_by_energy;
  d["scored_zero"] = c.scored_zero;
  d["off_grid"] = c.off_grid;
  d["accepted_weight"] = c.accepted_weight;
  return d;
}

void delete_grid(void* grid) { delete static_cast<matrix*>(grid); }

// What `load_particles` takes as its rewrite argument to score only: no
// records written, no grid or colour file saved, no viewer started.
const int score_only = 2;

class source_core {
 public:
  explicit source_core(const py::bytes& name)
      : name_(file_name(name)),
        source_(open_source(name_)),
        pool_(std::make_shared<column_pool>()) {}

  phspheader& open() const {
    if (!source_) throw py::value_error("the phase space is closed");
    return *source_;
  }
  void close() { source_.reset(); }
  bool closed() const { return !source_; }

  std::string format() const { return open().phsp_type; }
  int byte_order() const { return open().data_byte_order; }
  long long records() const { return open().record_count(); }
  py::dict header() const { return is_egs(open()) ? egs_header(open()) : iaea_header(open()); }

  void rewind() {
    if (open().rewind_source() != 0) throw py::value_error("the phase space is closed");
  }

  int threads() const { return open().pass_threads; }
  void set_threads(int threads) { open().pass_threads = threads; }

  py::dict read(long long n) {
    phspheader& h = open();
    if (n < 1) throw py::value_error("read needs a count of 1 or more particles");
    std::unique_ptr<particle_columns> columns = pool_->take();
    long long got;
    captured said;
    {
      output_capture capture;
      got = read_particles(h, n, *columns);
      said = capture.finish();
    }
    if (got < 0) raise_failure(said, "cannot read the particles of " + name_);
    pass_on(said);
    return chunk_of(std::move(columns), pool_);
  }

  // The pass over the first `n` records (all for 0), from the first record;
  // the reading position is kept.
  py::tuple score(int plot_mode, long long n, float xmin, float xmax, float dx, float ymin,
                  float ymax, float dy, float wmin, float wmax, float emin, float emax,
                  int threads) {
    phspheader& h = open();
    if (n < 0) throw py::value_error("score needs a count of 0 (all) or more records");
    const phspparticle kept = *h.particle;
    const int reading_threads = h.pass_threads;
    h.pass_threads = threads;
    const long long kept_at = is_egs(h) || h.iaea_file == nullptr ? -1 : ftello(h.iaea_file);
    captured said;
    int status;
    {
      output_capture capture;
      status = h.set_cuts(0, xmin, xmax, ymin, ymax, dx, dy, wmin, wmax, emin, emax);
      if (status == 0 && h.rewind_source() == 0) {
        if (n > 0 && n < h.nread) h.nread = n;
        h.start_viewers = false;
        h.pass_energy = energy_kinetic;  // as the tool cuts and scores
        h.load_particles(plot_mode, score_only);
        status = h.pass_status;
      } else {
        status = -1;
      }
      said = capture.finish();
    }
    *h.particle = kept;
    h.pass_threads = reading_threads;
    if (kept_at >= 0) fseeko(h.iaea_file, kept_at, SEEK_SET);
    if (status != 0 || h.grid == nullptr) raise_failure(said, "cannot score " + name_);
    pass_on(said);
    matrix* grid = h.grid;
    h.grid = nullptr;  // the array owns it now
    py::capsule owner(grid, delete_grid);
    const py::ssize_t item = sizeof(float);
    py::array cells(py::dtype::of<float>(), {py::ssize_t{grid->rows}, py::ssize_t{grid->columns}},
                    {grid->columns * item, item}, grid->cells[0], owner);
    return py::make_tuple(cells, counts_of(h.last_pass));
  }

 private:
  std::string name_;
  std::unique_ptr<phspheader> source_;
  std::shared_ptr<column_pool> pool_;
};

// ------------------------------------------------------------ writers

// LATCH bit 31: the particle crossed the scoring plane more than once (npass).
const uint32_t multiple_crossing_bit = 1u << 31;

float charge_of_type(int type) { return type == 1 ? 0.0f : type == 2 ? -1.0f : 1.0f; }

// The particle kinds of `n` particles, by type code where `types` is given,
// else by charge; a kind outside 1..`last_type` is a ValueError.
std::vector<int8_t> kinds_of(py::ssize_t n, const std::optional<input_array<int64_t>>& types,
                             const std::optional<float_array>& charges, int last_type,
                             const char* format) {
  std::vector<int8_t> kinds(static_cast<size_t>(n));
  if (!types && !charges) throw py::value_error("the arrays give neither type nor charge");
  const int64_t* type = types ? types->data() : nullptr;
  const float* charge = charges ? charges->data() : nullptr;
  for (py::ssize_t i = 0; i < n; ++i) {
    long long kind;
    if (type != nullptr) {
      kind = type[i];
    } else {
      const float q = charge[i];
      kind = q == 0 ? 1 : q == -1 ? 2 : q == 1 ? 3 : 0;
    }
    if (kind < 1 || kind > last_type) {
      char value[64];
      if (type != nullptr) {
        snprintf(value, sizeof value, "type %lld", kind);
      } else {
        snprintf(value, sizeof value, "charge %g", static_cast<double>(charge[i]));
      }
      throw py::value_error("particle " + std::to_string(i) + " is of " + value + ": " + format +
                            " files carry types 1 to " + std::to_string(last_type) + " only");
    }
    kinds[static_cast<size_t>(i)] = static_cast<int8_t>(kind);
  }
  return kinds;
}

// The EGS energy of a particle: `stored` (the magnitude of E as an EGS file
// holds it) where that is the total energy of `kinetic`, as it is for
// particles read from an EGS file, so that they are written back unchanged;
// else the kinetic energy plus the rest energy of a charged particle.
float egs_energy_of(float kinetic, bool charged, const float* stored) {
  if (stored != nullptr) {
    const float e = std::fabs(*stored);
    const float less_rest = e - electron_rest_energy;
    const float kinetic_of_stored = charged ? (less_rest > 0.0f ? less_rest : 0.0f) : e;
    if (kinetic_of_stored == kinetic) return e;
  }
  return charged ? kinetic + electron_rest_energy : kinetic;
}

py::dict write_egs(const py::bytes& path, float incident, bool mode2, const float_array& x,
                   const float_array& y, const float_array& u, const float_array& v,
                   const float_array& weight, const float_array& kinetic,
                   const std::optional<float_array>& charge,
                   const std::optional<input_array<int64_t>>& type,
                   const std::optional<float_array>& energy, const std::optional<float_array>& w,
                   const std::optional<input_array<bool>>& new_history,
                   const std::optional<input_array<uint32_t>>& latch,
                   const std::optional<float_array>& zlast) {
  const std::string name = file_name(path);
  const py::ssize_t n = x.ndim() == 1 ? x.shape(0) : -1;
  check_length(x, "x", n);
  check_length(y, "y", n);
  check_length(u, "u", n);
  check_length(v, "v", n);
  check_length(weight, "weight", n);
  check_length(kinetic, "kinetic_energy", n);
  if (charge) check_length(*charge, "charge", n);
  if (type) check_length(*type, "type", n);
  if (energy) check_length(*energy, "energy", n);
  if (w) check_length(*w, "w", n);
  if (new_history) check_length(*new_history, "new_history", n);
  if (latch) check_length(*latch, "latch", n);
  if (zlast) check_length(*zlast, "zlast", n);
  const std::vector<int8_t> kinds = kinds_of(n, type, charge, 3, "EGS");

  egs_writer out;
  phspparticle p(nullptr, egs_format_text);
  captured said;
  int status;
  {
    output_capture capture;
    status = out.open(name, mode2);
    for (py::ssize_t i = 0; i < n && status == 0; ++i) {
      const int kind = kinds[static_cast<size_t>(i)];
      p.charge = charge_of_type(kind);
      p.kinetic_energy = kinetic.data()[i];
      p.energy = egs_energy_of(p.kinetic_energy, kind != 1, energy ? energy->data() + i : nullptr);
      p.x = x.data()[i];
      p.y = y.data()[i];
      p.u = u.data()[i];
      p.v = v.data()[i];
      p.w = w ? w->data()[i] : 1.0f;
      p.weight = weight.data()[i];
      p.new_history = new_history && new_history->data()[i] ? 1 : 0;
      const uint32_t word = latch ? latch->data()[i] : 0;
      p.latch = word & ~multiple_crossing_bit;
      p.npass = (word & multiple_crossing_bit) != 0 ? 1 : 0;
      p.zlast = zlast ? zlast->data()[i] : 0.0f;
      status = out.write(p);
    }
    if (status == 0) status = out.finish(incident);
    said = capture.finish();
  }
  if (status != 0) raise_failure(said, "could not write " + name);
  pass_on(said);
  py::dict d;
  d["records"] = out.records();
  d["photons"] = out.photons();
  d["max_kinetic_energy"] = out.max_kinetic_energy();
  d["min_charged_kinetic_energy"] = out.min_charged_kinetic_energy();
  return d;
}

// One of x, y, z, u, v, weight: an array of `n` values, stored in every
// record, or a number, the header's constant.
struct iaea_value {
  std::optional<float_array> values;
  float constant = 0;
};

iaea_value iaea_value_of(const py::object& given, const char* name, py::ssize_t n) {
  iaea_value value;
  if (py::isinstance<py::array>(given)) {
    value.values = given.cast<float_array>();
    check_length(*value.values, name, n);
  } else {
    value.constant = given.cast<float>();
  }
  return value;
}

py::dict write_iaea(const py::bytes& base, const py::bytes& title, long long orig_histories,
                    const float_array& kinetic, const py::object& x, const py::object& y,
                    const py::object& z, const py::object& u, const py::object& v,
                    const py::object& weight, const std::optional<float_array>& charge,
                    const std::optional<input_array<int64_t>>& type,
                    const std::optional<float_array>& w,
                    const std::optional<input_array<bool>>& new_history,
                    const std::optional<float_array>& extra_floats,
                    const std::optional<input_array<int32_t>>& extra_longs,
                    const std::vector<int>& extra_float_types,
                    const std::vector<int>& extra_long_types) {
  const std::string output = file_name(base);
  const py::ssize_t n = kinetic.ndim() == 1 ? kinetic.shape(0) : -1;
  check_length(kinetic, "kinetic_energy", n);
  const char* const names[] = {"x", "y", "z", "u", "v", "weight"};
  const py::object* given[] = {&x, &y, &z, &u, &v, &weight};
  iaea_value values[6];
  for (int k = 0; k < 6; ++k) values[k] = iaea_value_of(*given[k], names[k], n);
  if (charge) check_length(*charge, "charge", n);
  if (type) check_length(*type, "type", n);
  if (w) check_length(*w, "w", n);
  if (new_history) check_length(*new_history, "new_history", n);
  if (extra_floats) check_table(*extra_floats, "extra_floats", n);
  if (extra_longs) check_table(*extra_longs, "extra_longs", n);
  const std::vector<int8_t> kinds = kinds_of(n, type, charge, 5, "IAEA");

  iaea_record_type contents{};
  int32_t* flags[] = {&contents.ix, &contents.iy, &contents.iz,
                      &contents.iu, &contents.iv, &contents.iweight};
  float* constants[] = {&contents.x, &contents.y, &contents.z,
                        &contents.u, &contents.v, &contents.weight};
  for (int k = 0; k < 6; ++k) {
    *flags[k] = values[k].values ? 1 : 0;
    *constants[k] = values[k].constant;
  }
  const int float_count = extra_floats ? static_cast<int>(extra_floats->shape(1)) : 0;
  const int long_count = extra_longs ? static_cast<int>(extra_longs->shape(1)) : 0;
  contents.n_extra_float = float_count;
  contents.n_extra_long = long_count;

  iaea_writer out;
  phspparticle p(nullptr, iaea_format_text);
  p.extra_floats.resize(static_cast<size_t>(float_count));
  p.extra_longs.resize(static_cast<size_t>(long_count));
  float* particle_values[] = {&p.x, &p.y, &p.z, &p.u, &p.v, &p.weight};
  captured said;
  int status;
  {
    output_capture capture;
    status = out.open(output, contents, extra_float_types, extra_long_types);
    for (py::ssize_t i = 0; i < n && status == 0; ++i) {
      p.iaea_type = kinds[static_cast<size_t>(i)];
      p.kinetic_energy = kinetic.data()[i];
      for (int k = 0; k < 6; ++k) {
        *particle_values[k] = values[k].values ? values[k].values->data()[i] : values[k].constant;
      }
      p.w = w ? w->data()[i] : 1.0f;
      p.new_history = new_history && new_history->data()[i] ? 1 : 0;
      for (int k = 0; k < float_count; ++k)
        p.extra_floats[k] = extra_floats->data()[i * float_count + k];
      for (int k = 0; k < long_count; ++k)
        p.extra_longs[k] = extra_longs->data()[i * long_count + k];
      status = out.write(p);
    }
    if (status == 0) status = out.finish(std::string(title), orig_histories);
    said = capture.finish();
  }
  if (status != 0) raise_failure(said, "could not write " + output + iaea_header_suffix);
  pass_on(said);
  py::dict d;
  d["records"] = out.records();
  const char* const kinds_named[] = {"photons", "electrons", "positrons", "neutrons", "protons"};
  for (int t = 1; t <= 5; ++t) d[kinds_named[t - 1]] = out.records_of_type(t);
  return d;
}

// ------------------------------------------------------------ conversions and merge

// `z` is the z of the records of an EGS source converted to IAEA; an IAEA
// source has its own.
void convert(const py::bytes& input, const py::bytes& output, std::optional<float> z) {
  const std::string output_name = file_name(output);
  std::unique_ptr<phspheader> source = open_source(file_name(input));
  if (!is_egs(*source) && z) {
    throw py::value_error("z gives the z of an EGS source's records; " + source->base_name +
                          iaea_header_suffix + " is an IAEA source");
  }
  captured said;
  int status;
  {
    output_capture capture;
    status = is_egs(*source) ? convert_egs_to_iaea(*source, output_name, z.value_or(0.0f))
                             : convert_iaea_to_egs(*source, output_name);
    said = capture.finish();
  }
  if (status != 0) raise_failure(said, "could not convert " + source->title);
  pass_on(said);
}

void merge(const py::bytes& output, const std::vector<py::bytes>& inputs) {
  const std::string output_base = file_name(output);
  std::vector<std::string> names;
  for (const py::bytes& input : inputs) names.push_back(file_name(input));
  if (names.empty()) throw py::value_error("merge needs at least one input header");
  captured said;
  int status;
  {
    output_capture capture;
    status = merge_iaea_sources(output_base, names, "marovex.merge");
    said = capture.finish();
  }
  if (status != 0) raise_failure(said, "could not merge into " + output_base);
  pass_on(said);
}

}  // namespace

PYBIND11_MODULE(_marovex, m) {
  m.doc() = "The compiled core of the marovex package; use the names of marovex itself.";
  error_type = PyErr_NewExceptionWithDoc(
      "marovex.Error", "A failure the marovex library reported; the message is its own.",
      PyExc_Exception, nullptr);
  warning_type = PyErr_NewExceptionWithDoc(
      "marovex.MarovexWarning",
      "A warning or note of the marovex library about a file it still read or wrote.",
      PyExc_UserWarning, nullptr);
  if (error_type == nullptr || warning_type == nullptr) throw py::error_already_set();
  m.attr("Error") = py::handle(error_type);
  m.attr("MarovexWarning") = py::handle(warning_type);
  m.attr("electron_rest_energy") = electron_rest_energy;
  m.attr("version") = MAROVEX_VERSION;

  py::class_<source_core>(m, "Source")
      .def(py::init<const py::bytes&>())
      .def_property_readonly("format", &source_core::format)
      .def_property_readonly("byte_order", &source_core::byte_order)
      .def_property_readonly("header", &source_core::header)
      .def_property_readonly("closed", &source_core::closed)
      .def_property("threads", &source_core::threads, &source_core::set_threads)
      .def("records", &source_core::records)
      .def("read", &source_core::read)
      .def("rewind", &source_core::rewind)
      .def("score", &source_core::score)
      .def("close", &source_core::close);
  m.def("write_egs", &write_egs);
  m.def("write_iaea", &write_iaea);
  m.def("convert", &convert);
  m.def("merge", &merge);
}
