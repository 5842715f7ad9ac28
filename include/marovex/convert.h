// SPDX-License-Identifier: MIT
#ifndef MAROVEX_CONVERT_H
#define MAROVEX_CONVERT_H

// Phase spaces converted between the two formats: every record, whatever
// the cuts and -n, but for the source's selection (phspheader::selection),
// each particle moved by the source's transform.
// EGS to IAEA goes through
// the IAEA record and header routines (iaea_record_type, iaea_header_type).
//
// What each EGS value becomes:
//   E (total energy)   kinetic energy: |E| less the electron rest energy for a
//                      charged particle, |E| for a photon (a charged particle
//                      below the rest energy gets 0, with a warning)
//   E < 0              the record's new-history mark (a negative energy)
//   LATCH charge bits  the type code: 1 photon, 2 electron, 3 positron
//   sign of WT         the sign of w, carried by the type code's sign
//   |WT|               the weight
//   X, Y, U, V         stored as they are
//   z                  not in an EGS record: a record constant given by the caller
//   LATCH (whole word) one extra long, the IAEA extra-long type 2
//   ZLAST (MODE2)      one extra float
// Records the EGS reader rejects (values that are not numbers) are left out.

#include <memory>
#include <string>

#include "marovex/export.h"

class phspheader;
namespace marovex_convert {
struct pending_conversion;
}

// Writes every record of the EGS source `source` (from its first record,
// whatever cuts it holds) as <output_base>.IAEAphsp and <output_base>.IAEAheader,
// with z as the constant `z` (cm), the header's counts and statistics gathered
// record by record and ORIG_HISTORIES from the EGS header. Each output is
// written to a temporary file beside it and renamed into place only when both
// are complete, the data first and the header last, under the lock a merge
// to that name takes too. Returns 0, or -1 with a message on standard error
// (a source that is not an open EGS phase space, an output that would
// replace the source, data that end before the records counted, a file not
// written); the old outputs, if any, then stay.
MAROVEX_API int convert_egs_to_iaea(phspheader& source, const std::string& output_base, float z);

// IAEA phase spaces rewritten in the EGS format, the counterpart of the
// above, so that EGS -> IAEA -> EGS gives the original records back (E
// within one float rounding of the rest energy):
//   kinetic energy     E, the total energy: + the electron rest energy for
//                      an electron or positron
//   new-history mark   E negative
//   sign of w          the sign of WT; the weight is |WT|
//   extra long type 2  the LATCH word as it stands; without one, the charge
//                      bits of the type (bit 30 electron, bit 29 positron)
//   extra float type 3 ZLAST, in a MODE2 file; without one, MODE0
//   ORIG_HISTORIES     NINC
//   neutrons, protons and other codes: left out, counted in one warning line
// EKMAX and EKMINE are those of the records written.
//
// Writes every record of the IAEA source `source` (from its first record,
// whatever cuts it holds) as the EGS file `output_name`, which replaces an
// earlier file only when complete. Returns 0, or -1 with a message on
// standard error (not an open IAEA source, an output that would replace the
// source, data that end before the records counted, a file not written).
MAROVEX_API int convert_iaea_to_egs(phspheader& source, const std::string& output_name);

// One of the two conversions above made beside the source's next plotting
// pass (load_particles with `rewrite` 0), so that the data are read once:
// the pass hands it the records it reads, in record order, and finish
// converts those it did not read (past the pass's -n count, or every record
// where the pass scored with pass_threads above 1) from the data file. The
// outputs and the lines it prints (on finish, after the pass's own, as the
// records' reader prints them) are those of the conversion run after that
// pass; the source's particle stays as the pass left it. The source must
// outlive this object.
class MAROVEX_API pass_conversion {
 public:
  pass_conversion();
  ~pass_conversion();  // unfinished outputs are removed
  pass_conversion(const pass_conversion&) = delete;
  pass_conversion& operator=(const pass_conversion&) = delete;

  // Check what convert_egs_to_iaea or convert_iaea_to_egs checks, start the
  // outputs beside their names and hand them to the source's next plotting
  // pass (phspheader::conversion_beside). Returns 0, or -1 with a message;
  // nothing is then written.
  int start_egs_to_iaea(phspheader& source, const std::string& output_base, float z);
  int start_iaea_to_egs(phspheader& source, const std::string& output_name);

  // After that pass: converts the records it did not hand over, writes the
  // outputs and puts them in place. Returns 0, or -1 with a message naming
  // the output (not started, no pass ran or it failed, data that end early,
  // a file not written); the earlier outputs then stay.
  int finish();

  // The library's own.
  std::unique_ptr<marovex_convert::pending_conversion> state;
};

#endif
