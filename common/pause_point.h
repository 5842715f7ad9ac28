// SPDX-License-Identifier: MIT
#ifndef MAROVEX_PAUSE_POINT_H
#define MAROVEX_PAUSE_POINT_H

// Internal (not installed): named moments in the writers at which a test
// program stops a run, to interrupt it there (a signal at the worst moment).
// Nothing happens unless such a program sets `hook`; the tool never does.
//
// The moments, each with the path of the file concerned:
//   "reading"       a pass is about to read the records of its data file;
//   "written"       a file's contents are all in its temporary, which is
//                   about to be synced and renamed into place;
//   "pair_written"  both files of a pair are complete in their temporaries,
//                   none renamed yet (path: the header);
//   "pair_renaming" the data of a pair are in place, its header not yet,
//                   with the cleanup signals held (path: the header).

#include <string>

namespace marovex_pause {

using hook_function = void (*)(const char* point, const char* path);
extern hook_function hook;

inline void at(const char* point, const std::string& path) {
  if (hook != nullptr) hook(point, path.c_str());
}

}  // namespace marovex_pause

#endif
