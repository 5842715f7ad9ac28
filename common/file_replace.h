#ifndef MAROVEX_FILE_REPLACE_H
#define MAROVEX_FILE_REPLACE_H

// Internal (not installed): writers that replace a user's file never leave it
// half-written. The new contents go to a temporary file in the target's own
// directory, which is renamed over the target only after every write and the
// close succeeded; on any failure the temporary file is removed and the old
// target, or none, stays. A target that exists but is not a regular file (a
// device such as /dev/null, a pipe) cannot be renamed over and is written in
// place; an existing target that may not be written is refused, not replaced.

#include <cstdio>
#include <string>

struct replacing_file {
  FILE* stream = nullptr;  // the temporary file, open for writing
  std::string target;      // the path that receives the contents on commit
  std::string temporary;   // the temporary path beside it; empty when written in place
  bool reports = true;     // failures print their message on standard error
};

// Opens a temporary file beside `target` ("wb" semantics). Returns 0, or -1
// with a message naming the target on standard error. Callers with messages
// of their own pass `report_failures` false, for the open and the commit.
int replace_open(replacing_file& file, const std::string& target, bool report_failures = true);

// Flushes, checks for write errors, closes and renames over the target.
// Returns 0, or -1 (message on standard error, temporary removed, target untouched).
int replace_commit(replacing_file& file);

// Closes and removes the temporary file; the target is untouched. Safe to call twice.
void replace_abandon(replacing_file& file);

// True when the two paths name the same existing file (same device and inode),
// or are the same text.
bool same_file(const std::string& a, const std::string& b);

#endif
