// The calling program's own arithmetic, built with the caller's flags: whether
// its multiply-add is fused shows which contraction mode the file really got.
double ownMultiplyAdd(double x, double y, double z);
double ownMultiplyAdd(double x, double y, double z) { return x * y + z; }
