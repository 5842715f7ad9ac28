#ifndef MAROVEX_WRITERS_H
#define MAROVEX_WRITERS_H

// Phase-space files written particle by particle. Each output goes to a
// temporary file beside its name and replaces an earlier file of that name
// only once it is complete, so a failure leaves the earlier file as it was.

#include <memory>
#include <string>

#include "marovex/egsclass.h"
#include "marovex/export.h"

namespace marovex_egs {
class egs_output;
}

// An EGS (BEAMnrc) phase-space file: MODE0, or MODE2 with ZLAST. Its header
// record gives the counts, EKMAX (the largest kinetic energy of any
// particle) and EKMINE (the smallest kinetic energy of an electron or
// positron; 0 when there is none) of the records written, and the NINC the
// caller gives.
class MAROVEX_API egs_writer {
 public:
  egs_writer();
  ~egs_writer();  // an unfinished file is removed
  egs_writer(const egs_writer&) = delete;
  egs_writer& operator=(const egs_writer&) = delete;

  // Starts the file. Returns 0, or -1 with a message on standard error.
  int open(const std::string& file_name, bool mode2 = false);

  // Appends the particle as its EGS record: LATCH from `latch`, `charge`
  // and `npass`; E from `energy` (an EGS energy: the total energy of an
  // electron or positron), negative for a new history; WT the weight with
  // the sign of w; ZLAST in MODE2. Returns 0, or -1 when no file is open.
  int write(const phspparticle& p);

  // Writes the header record with `incident_particles` as NINC and puts the
  // file in place. Returns 0, or -1 with a message naming the file.
  int finish(float incident_particles);

  // What the header of the finished file says.
  long long records() const;
  long long photons() const;
  float max_kinetic_energy() const;
  float min_charged_kinetic_energy() const;

 private:
  std::unique_ptr<marovex_egs::egs_output> out_;
};

#endif
