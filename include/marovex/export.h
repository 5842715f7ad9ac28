// SPDX-License-Identifier: MIT
#ifndef MAROVEX_API_EXPORT_H
#define MAROVEX_API_EXPORT_H

// The library is built with its symbols hidden (-fvisibility=hidden); what the
// public headers mark MAROVEX_API is its whole exported interface, so internal
// helpers cannot collide with a user's own names.
#define MAROVEX_API __attribute__((visibility("default")))

#endif
