#ifndef MAROVEX_MATRIX_H
#define MAROVEX_MATRIX_H

#endif
