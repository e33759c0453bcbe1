// Matrix product through the BLAS. dgemm_ checks its arguments and reports a bad one through
// xerbla_, after which it returns without writing c.
#include "blocks/math/math_blocks.h"

extern "C" {

// BLAS by-address form: the two transposition texts each add a hidden length after the regular
// arguments. The system's BLAS is built with gfortran, whose hidden lengths are size_t: with a
// narrower type the upper half of each length would be whatever the caller left in the register
// or stack slot.
void dgemm_(const char* transa, const char* transb, const int32_t* m, const int32_t* n,
            const int32_t* k, const double* alpha, const double* a, const int32_t* lda,
            const double* b, const int32_t* ldb, const double* beta, double* c, const int32_t* ldc,
            size_t transa_len, size_t transb_len);

void dmmul_(const double* a, const int32_t* na, const double* b, const int32_t* nb, double* c,
            const int32_t* nc, const int32_t* l, const int32_t* m, const int32_t* n) {
    static const double one = 1.0;
    // With beta 0.0 the product replaces c, whose earlier content is never read.
    static const double zero = 0.0;
    dgemm_("n", "n", l, n, m, &one, a, na, b, nb, &zero, c, nc, 1, 1);
}

}  // extern "C"
