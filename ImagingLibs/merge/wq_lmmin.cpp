/*
 * Adapts an lmfit-style call to cminpack's lmdif. lmmin copies the start values into a local
 * vector, allocates the work arrays lmdif expects and passes a Call through its opaque pointer, so
 * that residuals can reach the caller's function, data and evaluation counter. The result and
 * lmdif's info code are copied back at the end.
 */
#include "wq_lmmin.h"

#include <cminpack.h>

#include <cfloat>
#include <cmath>
#include <new>
#include <vector>

extern "C" const lm_control_struct lm_control_double = {
    30 * DBL_EPSILON, 30 * DBL_EPSILON, 30 * DBL_EPSILON, 30 * DBL_EPSILON, 100.0, 100, 1, 0};

namespace {

struct Call {
    lm_evaluate_fn evaluate;
    const void* data;
    int nfev;
};

// Returns 0 because lmdif treats a negative value as a request to stop.
int residuals(void* p, int m, int /*n*/, const double* x, double* fvec, int /*iflag*/) {
    Call* call = static_cast<Call*>(p);
    call->evaluate(x, m, call->data, fvec);
    ++call->nfev;
    return 0;
}

}  // namespace

extern "C" void lmmin(int n, double* par, int m, const void* data, lm_evaluate_fn evaluate,
                      const lm_control_struct* control, lm_status_struct* status) {
    if (status) *status = lm_status_struct{0.0, 0, 0, 0};
    if (!par || !evaluate || !control || !status) return;
    if (n < 1 || m < n) return;
    try {
        const size_t nn = size_t(n), mm = size_t(m);
        std::vector<double> x(par, par + nn), fvec(mm), diag(nn, 1.0), fjac(mm * nn), qtf(nn),
            wa1(nn), wa2(nn), wa3(nn), wa4(mm);
        std::vector<int> ipvt(nn);
        Call call{evaluate, data, 0};
        int nfev = 0;
        // With patience 100 and 8 parameters the budget is 100 x 9 = 900 evaluations.
        const long budget = long(control->patience) * long(n + 1);
        const int maxfev = budget > 0x7fffffffL ? 0x7fffffff : int(budget);
        // Mode 1 lets lmdif derive diag itself; mode 2 uses the ones set above, meaning no
        // scaling.
        const int info =
            lmdif(residuals, &call, m, n, x.data(), fvec.data(), control->ftol, control->xtol,
                  control->gtol, maxfev, control->epsilon, diag.data(), control->scale_diag ? 1 : 2,
                  control->stepbound, 0, &nfev, fjac.data(), m, ipvt.data(), qtf.data(), wa1.data(),
                  wa2.data(), wa3.data(), wa4.data());
        // par is written only after lmdif returns, so running out of memory leaves the start
        // values intact.
        for (size_t i = 0; i < nn; ++i) par[i] = x[i];
        status->fnorm = enorm(m, fvec.data());
        status->nfev = call.nfev;
        status->outcome = info;
    } catch (const std::bad_alloc&) {
        status->outcome = -1;
    }
}
