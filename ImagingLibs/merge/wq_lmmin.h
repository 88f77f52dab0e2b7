// Levenberg-Marquardt least squares in the calling shape of lmfit's `lmmin`,
// carried out by MINPACK's `lmdif` (cminpack).
//
// The caller owns the parameter vector and the data; nothing is kept between
// calls and no process-wide state is used, so several fits may run at once on
// different threads. The residual function fills m residuals from n
// parameters; the fit minimises the sum of their squares.
#pragma once

extern "C" {

// Control settings, named as lmfit names them.
struct lm_control_struct {
    double ftol;       // relative error wanted in the sum of squares
    double xtol;       // relative error wanted in the parameters
    double gtol;       // orthogonality wanted between residuals and Jacobian
    double epsilon;    // step of the forward-difference Jacobian (relative, squared)
    double stepbound;  // initial bound of the step
    int patience;      // stop after patience x (n + 1) residual evaluations (checked after
                       // each iteration, which may overshoot by n)
    int scale_diag;    // 1: scale the parameters by the Jacobian's column norms
    int verbosity;     // not used: the adapter never prints
};

// Outcome of one fit.
struct lm_status_struct {
    double fnorm;   // norm of the residual vector at the result
    int nfev;       // residual evaluations made
    int outcome;    // lmdif's info code (0 bad input, 1..4 converged, 5 evaluation budget
                    // spent, 6..8 tolerances too small), -1 when memory ran out
    int userbreak;  // always 0: the residual functions here cannot ask to stop
};

// Residual function: fills residuals[0..m-1] from p[0..n-1].
typedef void (*lm_evaluate_fn)(const double* p, int m, const void* data, double* residuals);

// lmfit's default double-precision settings: tolerances and Jacobian step 30
// times the double machine epsilon, step bound 100, patience 100, diagonal
// scaling on, no printing.
extern const lm_control_struct lm_control_double;

// Fits the n parameters in par (start values in, result out) to m residuals.
// n must be at least 1 and m at least n (lmdif's rule; otherwise outcome 0
// and par unchanged). Null par, evaluate, control or status: nothing is done
// (status, when given, gets outcome 0).
void lmmin(int n, double* par, int m, const void* data, lm_evaluate_fn evaluate,
           const lm_control_struct* control, lm_status_struct* status);

}  // extern "C"
