// Floating-point arithmetic as the host does it, where results are compared
// or rounded: the built-in sum() of floats and round(x, n).
#pragma once

#include <cmath>

namespace tv::hostmath {

// sum() of floats: compensated (Neumaier) summation, the compensation added
// once at the end unless it is not finite. Adding in the same order as the
// host gives the host's result bit for bit.
class FloatSum {
public:
    void add(double x) {
        double t = sum_ + x;
        if (std::fabs(sum_) >= std::fabs(x))
            comp_ += (sum_ - t) + x;
        else
            comp_ += (x - t) + sum_;
        sum_ = t;
    }
    double result() const { return comp_ != 0 && std::isfinite(comp_) ? sum_ + comp_ : sum_; }
    // The running sum without the compensation (where the host keeps adding
    // to it without sum(): a float sum carried on by plain additions).
    double raw() const { return sum_; }
    double compensation() const { return comp_; }

private:
    double sum_ = 0.0, comp_ = 0.0;
};

// round(x, ndigits): halves to even on the exact binary value.
double round_to(double x, int ndigits);

}  // namespace tv::hostmath
