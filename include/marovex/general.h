#ifndef MAROVEX_GENERAL_H
#define MAROVEX_GENERAL_H

#endif
