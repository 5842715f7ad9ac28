// marovex-sample: writes a deterministic synthetic phase space such as a 6 MV
// linac head might leave on a plane 100 cm from its target: mostly photons,
// some electrons and a few positrons, a 10 x 10 cm field with penumbra and
// scatter, a bremsstrahlung-like energy spectrum and a few weight classes.
//
//   marovex-sample [-n PARTICLES] [BASE]     (defaults: 100000, sample)
//
// It writes BASE.IAEAheader and BASE.IAEAphsp through the library's IAEA
// header and record writers, then BASE.egsphsp1 by rewriting that IAEA source
// through the library with cuts that keep every particle. The same seed and
// count give the same files byte for byte.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "marovex/egsclass.h"
#include "marovex/iaeaHeader.h"
#include "marovex/iaeaRecord.h"

namespace {

const long long default_particles = 100000;
const char* const default_base = "sample";
const float plane_z = 100.0f;       // cm from the target
const float field_half = 5.0f;      // half width of the 10 x 10 cm field
const float penumbra_sigma = 0.3f;  // cm
const float scatter_sigma = 8.0f;   // cm, for the head-scatter share
const float max_energy = 6.0f;      // MeV
const double histories_per_particle = 50.0;

// A small generator of our own (splitmix64), so the sample is the same on
// every platform and standard library.
class random_stream {
 public:
  explicit random_stream(uint64_t seed) : state_(seed) {}
  double uniform() {  // in (0, 1)
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return (static_cast<double>(z >> 11) + 0.5) / 9007199254740992.0;
  }
  double normal() {  // Box-Muller, one value per call
    return std::sqrt(-2.0 * std::log(uniform())) * std::cos(6.283185307179586 * uniform());
  }

 private:
  uint64_t state_;
};

// One particle of the synthetic beam, filled into an IAEA record.
void make_particle(random_stream& random, bool new_history, iaea_record_type& r) {
  double kind = random.uniform();
  r.particle = kind < 0.90 ? 1 : (kind < 0.99 ? 2 : 3);
  r.new_history = new_history ? 1 : 0;
  double e;
  if (r.particle == 1) {
    e = max_energy * random.uniform() * random.uniform();  // falls off towards 6 MeV
  } else {
    e = 0.2 + (max_energy - 0.2) * std::pow(random.uniform(), 1.5);
  }
  r.energy = static_cast<float>(e < 0.01 ? 0.01 : e);

  double x, y;
  if (random.uniform() < 0.08) {  // head scatter: a broad spread around the field
    x = scatter_sigma * random.normal();
    y = scatter_sigma * random.normal();
  } else {
    x = field_half * (2 * random.uniform() - 1) + penumbra_sigma * random.normal();
    y = field_half * (2 * random.uniform() - 1) + penumbra_sigma * random.normal();
  }
  if (r.particle != 1) {  // charged particles scatter more widely
    x *= 1.3;
    y *= 1.3;
  }
  r.x = static_cast<float>(x);
  r.y = static_cast<float>(y);
  r.z = plane_z;
  // Directions point away from the target, with a little angular spread.
  double length = std::sqrt(x * x + y * y + plane_z * plane_z);
  double u = x / length + 0.01 * random.normal();
  double v = y / length + 0.01 * random.normal();
  r.u = static_cast<float>(u);
  r.v = static_cast<float>(v);
  r.w = static_cast<float>(std::sqrt(std::fmax(0.0, 1 - u * u - v * v)));
  double w = random.uniform();
  r.weight = w < 0.7 ? 1.0f : (w < 0.9 ? 0.5f : 0.25f);
}

int fail(const std::string& message) {
  fprintf(stderr, "marovex-sample: %s\n", message.c_str());
  return 1;
}

void describe(iaea_header_type& header, const std::string& base, long long histories) {
  header.file_type = 0;
  for (int i = 0; i < 7; ++i) header.record_constant[i] = IAEA_UNSET;
  snprintf(header.title, IAEA_TEXT_CAPACITY, "Synthetic 6 MV linac phase space %s", base.c_str());
  snprintf(header.machine_type, IAEA_TEXT_CAPACITY, "Synthetic linac head, 10 x 10 cm field");
  snprintf(header.monte_carlo_code_version, IAEA_TEXT_CAPACITY, "marovex-sample");
  snprintf(header.coordinate_system_description, IAEA_TEXT_CAPACITY,
           "Cartesian, z along the beam, plane at z = 100 cm");
  header.orig_histories = histories;
  header.iaea_index = 0;
  header.global_photon_energy_cutoff = 0.01f;
  header.global_particle_energy_cutoff = 0.7f;
}

int write_iaea(const std::string& base, long long count) {
  std::string data_name = base + ".IAEAphsp";
  std::string header_name = base + ".IAEAheader";
  FILE* data = fopen(data_name.c_str(), "wb");
  if (data == nullptr) return fail("cannot create " + data_name);
  iaea_record_type record;
  memset(&record, 0, sizeof record);
  record.phsp_file = data;
  record.initialize();
  record.n_extra_float = 0;
  record.n_extra_long = 0;

  iaea_header_type* header = new iaea_header_type();
  header->initialize_counters();
  header->set_record_contents(&record);
  random_stream random(20261220);
  long long histories = 0;
  bool ok = true;
  for (long long i = 0; i < count && ok; ++i) {
    bool new_history = i == 0 || random.uniform() < 0.6;
    if (new_history) histories += static_cast<long long>(histories_per_particle);
    make_particle(random, new_history, record);
    ok = record.write_particle() == 0;
    header->update_counters(&record);
  }
  ok = fclose(data) == 0 && ok;
  describe(*header, base, histories);
  FILE* text = ok ? fopen(header_name.c_str(), "w") : nullptr;
  header->header_file = text;
  ok = text != nullptr && header->write_header() == 0;
  ok = text != nullptr && fclose(text) == 0 && ok;
  delete header;
  return ok ? 0 : fail("cannot write " + base + ".IAEAheader/.IAEAphsp");
}

// The EGS form: the IAEA source rewritten through the library, keeping all.
int write_egs(const std::string& base) {
  phspheader source(base + ".IAEAheader");
  if (source.source_status != 0) return 1;
  const float all = 3.0e38f;
  if (source.set_cuts(0, -1, 1, -1, 1, 1, 1, -all, all, -all, all) != 0) return 1;
  return source.write_EGSphsp(base + ".egsphsp1") == 0 ? 0 : fail("cannot write the EGS file");
}

}  // namespace

int main(int argc, char** argv) {
  long long count = default_particles;
  std::string base = default_base;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-n" && i + 1 < argc) {
      char* end = nullptr;
      count = strtoll(argv[++i], &end, 10);
      if (*end != '\0' || count < 1 || count > 100000000)
        return fail("-n needs a number of particles from 1 to 100000000");
    } else if (!arg.empty() && arg[0] != '-') {
      base = arg;
    } else {
      return fail("usage: marovex-sample [-n PARTICLES] [BASE]");
    }
  }
  if (write_iaea(base, count) != 0) return 1;
  if (write_egs(base) != 0) return 1;
  printf("Sample phase space written: %s.egsphsp1, %s.IAEAheader, %s.IAEAphsp (%lld particles)\n",
         base.c_str(), base.c_str(), base.c_str(), count);
  return 0;
}
