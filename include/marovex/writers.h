// SPDX-License-Identifier: MIT
#ifndef MAROVEX_WRITERS_H
#define MAROVEX_WRITERS_H

// Phase-space files written particle by particle. Each output goes to a
// temporary file beside its name and replaces an earlier file of that name
// only once it is complete, so a failure leaves the earlier file as it was.

#include <memory>
#include <string>
#include <vector>

#include "marovex/egsclass.h"
#include "marovex/export.h"
#include "marovex/iaeaRecord.h"

namespace marovex_egs {
class egs_output;
}
namespace marovex_iaea_output {
struct iaea_output;
}
namespace marovex_export {
struct pending_rewrite;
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

// An IAEA phase space, <base>.IAEAphsp and <base>.IAEAheader, written
// through the IAEA record and header routines (iaea_record_type,
// iaea_header_type): the header's counts and statistics are those of the
// records written. Both files replace earlier ones only once both are
// complete.
class MAROVEX_API iaea_writer {
 public:
  iaea_writer();
  ~iaea_writer();  // unfinished files are removed
  iaea_writer(const iaea_writer&) = delete;
  iaea_writer& operator=(const iaea_writer&) = delete;

  // Starts both files. `contents` says what every record holds: ix, iy, iz,
  // iu, iv and iweight 1 for a value stored, 0 for the constant that x, y, z,
  // u, v and weight then hold; n_extra_float extra floats and n_extra_long
  // extra longs (0 to iaea_max_extra each), of the types the two lists give
  // (0, generic, where a list is shorter). w is never stored. Returns 0, or
  // -1 with a message on standard error.
  int open(const std::string& output_base, const iaea_record_type& contents,
           const std::vector<int>& extra_float_types = {},
           const std::vector<int>& extra_long_types = {});

  // Appends the particle as its IAEA record: the type code |iaea_type| where
  // that is 1 to 5, else the code of `charge` (1 photon, 2 electron, 3
  // positron), negative for a w with its sign bit set; E `kinetic_energy`,
  // negative for a new history; the stored values; the first extra floats
  // and longs (0 where the particle has fewer). Returns 0, or -1 with a
  // message when no file is open or the record cannot be written.
  int write(const phspparticle& p);

  // Writes the header, with `title` (one line) and ORIG_HISTORIES
  // `orig_histories` (0 or more), and puts both files in place. Returns 0, or
  // -1 with a message naming the file (the earlier files then stay).
  int finish(const std::string& title, long long orig_histories);

  // What the header of the finished files says: every record, and those of
  // each type code 1 to 5 (photons, electrons, positrons, neutrons, protons).
  long long records() const;
  long long records_of_type(int type) const;

 private:
  std::unique_ptr<marovex_iaea_output::iaea_output> out_;
};

// A rewrite, as phspheader::write_EGSphsp writes it, made by the source's
// next plotting pass (load_particles with `rewrite` 0) beside its grid, so
// that the data are read once. The rewrite takes what the selection and the
// weight and energy windows take, whatever the plot mode scores (modes 1 to
// 3 do not score a weight or energy of 0; the rewrite keeps those
// particles), in record order. The grid is the one that pass gives without
// a rewrite; with pass_threads above 1 one thread scores and writes, the
// grid still that of several threads. The file, and the counts finish
// leaves in the source's last_pass, are those of write_EGSphsp after the
// plotting pass. The source must outlive this object.
class MAROVEX_API pass_rewrite {
 public:
  pass_rewrite();
  ~pass_rewrite();  // an unfinished output is removed
  pass_rewrite(const pass_rewrite&) = delete;
  pass_rewrite& operator=(const pass_rewrite&) = delete;

  // Checks what write_EGSphsp checks (the cuts set, an open source, an
  // output that is none of its files), starts the output beside
  // `file_name` and hands it to the source's next plotting pass
  // (phspheader::rewrite_beside). Returns 0, or -1 with a message; nothing
  // is then written.
  int start(phspheader& source, const std::string& file_name);

  // After that pass: writes the header record and puts the file in place,
  // and leaves the source as write_EGSphsp does (its data file closed, its
  // counts the rewrite's, last_pass the rewrite's counts). Returns 0, or -1
  // with a message naming the file (not started, no pass ran or it failed,
  // a file not written); an earlier file of that name then stays.
  int finish();

  // The library's own.
  std::unique_ptr<marovex_export::pending_rewrite> state;
};

#endif
