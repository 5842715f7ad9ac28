// SPDX-License-Identifier: MIT
// marovex-sample: writes a deterministic synthetic phase space such as a 6 MV
// linac head might leave on a plane 100 cm from its target: mostly photons,
// some electrons and a few positrons, a 10 x 10 cm field with penumbra and
// scatter, a bremsstrahlung-like energy spectrum and a few weight classes.
//
//   marovex-sample [-n PARTICLES] [BASE]     (defaults: 100000, sample)
//
// It writes BASE.egsphsp1 through the library's EGS writer (total energies
// for electrons and positrons, history marks, NINC), then BASE.IAEAheader
// and BASE.IAEAphsp as the library's conversion of that file, so that both
// describe the same particles. The same count gives the same files byte
// for byte.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "marovex/convert.h"
#include "marovex/egsclass.h"
#include "marovex/writers.h"

namespace {

const long long default_particles = 100000;
const char* const default_base = "sample";
const float plane_z = 100.0f;       // cm from the target
const float field_half = 5.0f;      // half width of the 10 x 10 cm field
const float penumbra_sigma = 0.3f;  // cm
const float scatter_sigma = 8.0f;   // cm, for the head-scatter share
const float max_energy = 6.0f;      // MeV
const double histories_per_particle = 50.0;
const double rest_energy = 0.511;  // MeV, as a code adds it to a kinetic energy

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

// One particle of the synthetic beam, as an EGS file holds it: the total
// energy of a charged particle (the nearest float to kinetic + rest energy).
void make_particle(random_stream& random, bool new_history, phspparticle& p) {
  double kind = random.uniform();
  p.charge = kind < 0.90 ? 0.0f : (kind < 0.99 ? -1.0f : 1.0f);
  p.latch = 0;
  p.npass = 0;
  p.new_history = new_history ? 1 : 0;
  double e;
  if (p.charge == 0) {
    e = max_energy * random.uniform() * random.uniform();  // falls off towards 6 MeV
  } else {
    e = 0.2 + (max_energy - 0.2) * std::pow(random.uniform(), 1.5);
  }
  const double kinetic = e < 0.01 ? 0.01 : e;
  p.kinetic_energy = static_cast<float>(kinetic);
  p.energy = p.charge == 0 ? p.kinetic_energy : static_cast<float>(kinetic + rest_energy);

  double x, y;
  if (random.uniform() < 0.08) {  // head scatter: a broad spread around the field
    x = scatter_sigma * random.normal();
    y = scatter_sigma * random.normal();
  } else {
    x = field_half * (2 * random.uniform() - 1) + penumbra_sigma * random.normal();
    y = field_half * (2 * random.uniform() - 1) + penumbra_sigma * random.normal();
  }
  if (p.charge != 0) {  // charged particles scatter more widely
    x *= 1.3;
    y *= 1.3;
  }
  p.x = static_cast<float>(x);
  p.y = static_cast<float>(y);
  p.z = plane_z;
  // Directions point away from the target, with a little angular spread.
  double length = std::sqrt(x * x + y * y + plane_z * plane_z);
  double u = x / length + 0.01 * random.normal();
  double v = y / length + 0.01 * random.normal();
  p.u = static_cast<float>(u);
  p.v = static_cast<float>(v);
  p.w = static_cast<float>(std::sqrt(std::fmax(0.0, 1 - u * u - v * v)));
  double w = random.uniform();
  p.weight = w < 0.7 ? 1.0f : (w < 0.9 ? 0.5f : 0.25f);
}

int fail(const std::string& message) {
  fprintf(stderr, "marovex-sample: %s\n", message.c_str());
  return 1;
}

int write_egs(const std::string& base, long long count) {
  egs_writer out;
  if (out.open(base + ".egsphsp1") != 0) return 1;
  random_stream random(20261220);
  phspparticle p(nullptr, egs_format_text);
  double histories = 0;
  for (long long i = 0; i < count; ++i) {
    bool new_history = i == 0 || random.uniform() < 0.6;
    if (new_history) histories += histories_per_particle;
    make_particle(random, new_history, p);
    out.write(p);
  }
  return out.finish(static_cast<float>(histories)) == 0 ? 0 : fail("cannot write the EGS file");
}

// The IAEA form: the library's conversion of the EGS file, at the plane's z.
int write_iaea(const std::string& base) {
  phspheader source(base + ".egsphsp1");
  if (source.source_status != 0) return 1;
  return convert_egs_to_iaea(source, base, plane_z) == 0 ? 0 : fail("cannot write the IAEA files");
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
  if (write_egs(base, count) != 0) return 1;
  if (write_iaea(base) != 0) return 1;
  printf("Sample phase space written: %s.egsphsp1, %s.IAEAheader, %s.IAEAphsp (%lld particles)\n",
         base.c_str(), base.c_str(), base.c_str(), count);
  return 0;
}
