// SPDX-License-Identifier: MIT
#ifndef MAROVEX_IAEAHEADER_H
#define MAROVEX_IAEAHEADER_H

// The header of an IAEA phase space (".IAEAheader"): keyword blocks, each a
// name line "$NAME:" followed by its body, describing a binary file of
// fixed-length records (iaea_record_type). The object reads and writes the
// header text, carries the record description between header and record, and
// gathers the per-type counts and statistics its header reports.
//
// Nothing initialises a new object: call initialize_counters before counting.
// byte_order is kept as read. A header of the other byte order than the
// machine's makes get_record_contents ask the record to swap its values, and
// write_header states the order of the records it describes.

#include <cstdint>
#include <cstdio>

#include "marovex/export.h"
#include "marovex/iaeaRecord.h"

// A text member: at most 3600 characters and the terminator.
constexpr int iaea_text_capacity = 3601;
// Number of particle types; the type index is the particle code minus one.
constexpr int iaea_type_count = 5;
// Marks a minimum that has seen no value and a constant that is not used.
constexpr float iaea_unset = 32000.0f;

class MAROVEX_API iaea_header_type {
 public:
  FILE* header_file;  // opened and closed by the caller

  int32_t file_type;   // 0 phase space, 1 event generator
  int32_t byte_order;  // as read: 1234 or 4321
  // 0..6: x, y, z, u, v, w, weight stored (1) or constant (0); 7: extra
  // floats per record; 8: extra longs per record.
  int32_t record_contents[9];
  // The type of each extra float (0 generic, 1 XLAST, 2 YLAST, 3 ZLAST) and
  // extra long (0 generic, 1 incremental history number, 2 EGS LATCH), one
  // line each after the nine RECORD_CONTENTS values; 0 where a header gives
  // none. A header object made with new iaea_header_type() starts at 0.
  int32_t extra_float_types[iaea_max_extra];
  int32_t extra_long_types[iaea_max_extra];
  float record_constant[7];  // constants of x .. weight, iaea_unset where stored
  int32_t record_length;
  int64_t checksum;
  char coordinate_system_description[iaea_text_capacity];
  int64_t orig_histories;
  int64_t particles;
  int64_t photons;
  int64_t electrons;
  int64_t positrons;
  int64_t neutrons;
  int64_t protons;
  char input_file_for_event_generator[iaea_text_capacity];
  int32_t iaea_index;
  char title[iaea_text_capacity];
  char machine_type[iaea_text_capacity];
  char monte_carlo_code_version[iaea_text_capacity];
  float global_photon_energy_cutoff;
  float global_particle_energy_cutoff;
  char transport_parameters[iaea_text_capacity];
  char beam_name[iaea_text_capacity];
  char field_size[iaea_text_capacity];
  char nominal_ssd[iaea_text_capacity];
  char variance_reduction_techniques[iaea_text_capacity];
  char initial_source_description[iaea_text_capacity];
  char mc_input_filename[iaea_text_capacity];
  char published_reference[iaea_text_capacity];
  char authors[iaea_text_capacity];
  char institution[iaea_text_capacity];
  char link_validation[iaea_text_capacity];
  char additional_notes[iaea_text_capacity];

  // Per type index (0 photons .. 4 protons). sum_energy is the sum of
  // weight x energy while counting and the weighted mean energy after
  // write_header or read_header.
  float sum_energy[iaea_type_count];
  float sum_weight[iaea_type_count];
  float max_energy[iaea_type_count];
  float min_energy[iaea_type_count];
  float min_x;
  float max_x;
  float min_y;
  float max_y;
  float min_z;
  float max_z;
  float min_weight[iaea_type_count];
  float max_weight[iaea_type_count];

  // Reads the whole header from header_file. 0, or -1 with a message on
  // standard output at the first missing mandatory keyword (members read
  // before it keep their new values). Over-long blocks are truncated to their
  // member with a message naming the keyword.
  int read_header();
  // Writes the header text to header_file (record description, counts and
  // statistics as they stand; sum_energy becomes the mean energy). BYTE_ORDER
  // is the machine's (check_byte_order prints it), or byte_order when that
  // names the other order. 0, or -1 when header_file is null.
  int write_header();
  // Positions header_file just after the name line of block `name`, searching
  // from the start of the file. `line` (121 characters) receives the lines
  // read. 0, or -1 when the block is missing or header_file is null.
  int get_blockname(char* line, const char* name);
  // Reads the block body at the current position into `text`
  // (iaea_text_capacity characters, longer bodies truncated). -1 when empty.
  int get_block(char* text);
  // get_blockname, then get_block (a truncated body is reported with its
  // name). 0 only when both succeed; `text` is left unchanged when the block
  // is missing.
  int read_block(char* text, const char* name);
  // Writes "$NAME:" and a newline; returns the characters written, negative
  // on an output error.
  int write_blockname(const char* name);
  // As the free check_byte_order: prints the order, returns 1234, 4321 or 0.
  int check_byte_order();
  // Gives `record` the header's flags, constants and extra counts, sets its
  // swap_bytes (1 when byte_order is the other order than the machine's) and
  // sets record_length. A negative extra count is read as none. -1 with a
  // message when an extra count exceeds iaea_max_extra (the record is untouched).
  int get_record_contents(iaea_record_type* record);
  // Takes the record description from `record`, byte_order from its
  // swap_bytes (the machine's order, or the other one), and sets record_length.
  int set_record_contents(iaea_record_type* record);

  // Resets orig_histories, the counts and the statistics.
  void initialize_counters();
  // Adds one record to the counts and statistics.
  void update_counters(iaea_record_type* record);
  // Prints the statistics on standard output; the result is that of the last
  // output call.
  int print_statistics();
  // Prints the header's fields, then the statistics. Returns 0.
  int print_header();
};

#endif
