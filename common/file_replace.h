// SPDX-License-Identifier: MIT
#ifndef MAROVEX_FILE_REPLACE_H
#define MAROVEX_FILE_REPLACE_H

// Internal (not installed): writers that replace a user's file never leave it
// half-written. The new contents go to a temporary file in the target's own
// directory, which is renamed over the target only after every write, the
// sync and the close succeeded; on any failure the temporary file is removed
// and the old target, or none, stays. A target that exists but is not a
// regular file (a device such as /dev/null, a pipe) cannot be renamed over
// and is written in place; an existing target that may not be written is
// refused, not replaced. While a temporary file exists it is registered for
// removal on SIGINT, SIGTERM and SIGHUP (common/signal_cleanup.h).

#include <cstdio>
#include <string>

struct replacing_file {
  FILE* stream = nullptr;  // the temporary file, open for writing
  std::string target;      // the path that receives the contents on commit
  std::string temporary;   // the temporary path beside it; empty when written in place
  bool reports = true;     // failures print their message on standard error
  bool finished = false;   // written, synced and closed; waiting to be renamed
  int cleanup_slot = -1;   // the temporary's entry in the signal cleanup table
};

// A hidden file beside `target` for the library's own use:
// "<directory>/.<name><ending>", the name shortened (at a character
// boundary, never the user's target) when the whole would pass NAME_MAX
// bytes, so that every target name that fits has one.
std::string hidden_beside(const std::string& target, const std::string& ending);

// The pattern (for mkstemp) of a temporary file beside `target`, named so
// that a user recognises it: ".<name>.marovex-tmp.XXXXXX", or with `tag`
// ".<name>.<tag>.marovex-tmp.XXXXXX".
std::string temporary_pattern(const std::string& target, const char* tag = nullptr);

// The directory of `path` ("." for a bare name) and its last component.
std::string directory_of(const std::string& path);
std::string file_part(const std::string& path);

// Opens a temporary file beside `target` ("wb" semantics). Returns 0, or -1
// with a message naming the target on standard error. Callers with messages
// of their own pass `report_failures` false, for the open and the commit.
int replace_open(replacing_file& file, const std::string& target, bool report_failures = true);

// Flushes, checks for write errors, syncs and closes the temporary file,
// which then waits for replace_commit (so that two files can be completed
// before either is renamed). Returns 0, or -1 (message on standard error,
// temporary removed, target untouched).
int replace_finish(replacing_file& file);

// Finishes the file if it is not yet and renames it over the target.
// Returns 0, or -1 (message on standard error, temporary removed, target
// untouched).
int replace_commit(replacing_file& file);

// Closes and removes the temporary file; the target is untouched. Safe to call twice.
void replace_abandon(replacing_file& file);

// True when the two paths name the same existing file (same device and inode),
// or are the same text.
bool same_file(const std::string& a, const std::string& b);

#endif
