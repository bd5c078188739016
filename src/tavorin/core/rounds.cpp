// The rounds of a vector alone (rounds.hpp): iteration.inc in one lane, on a span's classes.
#include "core/rounds.hpp"

#include "core/doubles.hpp"
#include "core/compiler.hpp"
#include "core/one_lane.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace tavorin::shift {

namespace {

Twofold times(std::int64_t count, double bound) noexcept
{
    if (count == 0 || (bound == 0 && !std::signbit(bound))) {
        // An infinite bound no element sits at, or the usual lower bound
        // 0, whose product is {+0, +0} without Dekker's split.
        return {};
    }
    Twofold t;
    two_product(static_cast<double>(count), bound, t.hi, t.lo);
    return t;
}

// The line from the classes c of the span's elements and those fixed beforehand.
template <class T>
Line line_of(const Span<T> &s, const Classes &c, const Classes &fixed, double h) noexcept
{
    Line line;
    line.upper = c.upper + fixed.upper;
    line.lower = c.lower + fixed.lower;
    Twofold a = twofold(c.free_wy) + twofold(fixed.free_wy);
    if (s.l || s.u || s.w) {
        a = a + twofold(c.bound_w) + twofold(fixed.bound_w);
    }
    else {
        a = a + times(line.upper, s.u_all) + times(line.lower, s.l_all);
    }
    line.a = a + (-h);
    if (s.w) {
        const Twofold ww = twofold(c.free_ww) + twofold(fixed.free_ww);
        line.slope = ww.hi + ww.lo;
    }
    else {
        line.slope = static_cast<double>(s.n - c.upper - c.lower + fixed.free);
    }
    return line;
}

// The farthest breakpoint of the span's elements in one direction, found so
// far in `far`; false when one lies beyond the doubles.
template <class T>
bool far_scan(const Span<T> &s, bool up, double &far) noexcept
{
    for (std::ptrdiff_t j = 0; j < s.n; ++j) {
        const double y = s.y[j];
        const double w = s.w ? static_cast<double>(s.w[j]) : 1.0;
        for (const double b : {bound_at(s.l, s.l_all, j), bound_at(s.u, s.u_all, j)}) {
            const double p = (y - b) / w;
            if (std::isfinite(p)) {
                far = up ? std::max(far, p) : std::min(far, p);
            }
            else if (std::isfinite(b)) {
                return false;
            }
        }
    }
    return true;
}

// A shift beyond every breakpoint of the span (or of its pieces, when the
// workspace's pieces hold it) on one side (upwards when up): there every
// element with a finite bound on that side sits at it.  Infinite when no
// element has one, or when one lies beyond the doubles (for the scaled copy).
template <class T>
double far_breakpoint(const Span<T> &s, bool up, const Workspace &ws) noexcept
{
    double far = up ? -k_inf : k_inf;
    bool within = true;
    if (ws.pieces_used) {
        for (std::size_t k = 0; k < ws.piece_at.size() && within; ++k) {
            within = far_scan(piece_of(s, ws, k), up, far);
        }
    }
    else {
        within = far_scan(s, up, far);
    }
    if (!within || !std::isfinite(far)) {
        return up ? k_inf : -k_inf;
    }
    // Past the rounding of the breakpoints' own division.
    const double margin = std::fabs(far) * (4 * std::numeric_limits<double>::epsilon()) + 1e-300;
    return up ? far + margin : far - margin;
}

}  // namespace

// The rounds of a vector alone, in one lane.
namespace lane {
namespace v = ::tavorin::simd::one;
using RoundF64 = v::F64x1;
using RoundMask = v::Mask1;
constexpr int k_round_lanes = 1;
using passes::k_extra_newton_points;
using tuning::k_secant_rounds;
#define TAVORIN_LANES_KERNEL
#define TAVORIN_LANES_INLINE inline
#include "core/iteration.inc"
#undef TAVORIN_LANES_KERNEL
#undef TAVORIN_LANES_INLINE
}  // namespace lane

namespace {

// The span's classes hold between the search's soft ends; its slope is a sum
// of weights; its far breakpoints take a pass to find.
template <class T>
struct SpanSource {
    static constexpr bool soft = true;
    static constexpr bool any_slope = true;
    const Span<T> &s;
    Workspace &ws;
    lane::SoftEnds ends;
    double far(bool up) noexcept
    {
        ws.visits += s.n;
        return far_breakpoint(s, up, ws);
    }
    lane::RoundF64 beyond(bool) const noexcept { return lane::v::broadcast(k_nan); }
};

}  // namespace

// Newton's rounds on the span's residual (plus the fixed classes), from tau.
template <class T>
Rounds newton(const Span<T> &s, const Table<T> &passes, const Classes &fixed, double h,
              std::int64_t total, double tau, Search b, Workspace &ws,
              Speculation *speculation) noexcept
{
    namespace v = lane::v;
    const lane::RoundMask first = v::mask(1);
    const lane::RoundMask none = v::mask(0);
    lane::Iteration st;
    lane::iteration_begin(st, v::broadcast(tau), v::broadcast(static_cast<double>(total)), first,
                          none);
    st.lo = v::broadcast(b.lo);
    st.hi = v::broadcast(b.hi);
    SpanSource<T> source{s, ws, {b.lo_soft ? first : none, b.hi_soft ? first : none, none, none}};
    Rounds out;
    for (int round = 0; round < k_max_rounds; ++round) {
        const double at = st.tau.v;
        const Classes classes = classify_all(s, passes, at, ws);
        ws.visits += s.n;
        if (!classes.finite) {
            out.outcome = Outcome::failed;  // the caller tells NaN and infinities from overflow
            return out;
        }
        const Line line = line_of(s, classes, fixed, h);
        out.tau = at;
        out.line = line;
        const lane::RoundF64 upper = v::broadcast(static_cast<double>(line.upper));
        const lane::RoundF64 lower = v::broadcast(static_cast<double>(line.lower));
        const lane::RoundMask verified = lane::iteration_verified(st, upper, lower);
        if (verified.m) {
            out.outcome = Outcome::root;
            return out;
        }
        lane::iterate(
            st, verified,
            lane::RoundLine{v::broadcast(line.a.hi), v::broadcast(line.a.lo),
                            v::broadcast(line.slope), upper, lower, v::broadcast(line.root())},
            round, source);
        if (st.failed.m) {
            out.outcome = Outcome::failed;
            return out;
        }
        if (source.ends.below.m || source.ends.above.m) {
            out.outcome = source.ends.below.m ? Outcome::below : Outcome::above;
            return out;
        }
        if (!st.live.m) {
            out.outcome = Outcome::root;
            out.tau = st.tau.v;
            return out;
        }
        // When the next step is likely to move no element, write the next
        // shift's projection now and let that write verify it.
        if (speculation && !speculation->used && st.likely.m) {
            speculation->used = true;
            ws.visits += total;
            const double next = st.tau.v;
            if (speculation->write(speculation->context, next, line.upper, line.lower)) {
                out.outcome = Outcome::root;
                out.tau = next;
                out.written = true;
                return out;
            }
        }
    }
    // Rounds that ran out without verifying a shift give no answer: the
    // caller goes the general way.
    out.outcome = Outcome::failed;
    return out;
}

namespace {

// A root beside a flat piece of r where r is zero: every free element moved
// to u (or to l) leaves r exactly zero, as a round computes it there.  Any
// shift on the piece gives every element its bound, while at the root itself
// a free element may come out an ulp from it, on one side or the other as
// the rounds came.  Such a root steps one ulp onto the piece (when the
// classes there are the piece's: it is wider than that), so that a vector's
// bytes do not depend on where its rounds started.  One l and u for every
// element; the rest have no neighbour's start.
template <class T>
void onto_flat_piece(const Span<T> &s, const Table<T> &passes, double h, Rounds &r,
                     Workspace &ws) noexcept
{
    const std::int64_t free = s.n - r.line.upper - r.line.lower;
    if (s.l || s.u || s.w || free <= 0 || !std::isfinite(r.tau)) {
        return;
    }
    for (const bool up : {true, false}) {
        Classes piece;
        piece.upper = r.line.upper + (up ? free : 0);
        piece.lower = r.line.lower + (up ? 0 : free);
        const Line flat = line_of(s, piece, Classes{}, h);
        if (flat.a.hi + flat.a.lo != 0) {
            continue;
        }
        const double step = std::nextafter(r.tau, up ? -k_inf : k_inf);
        const Classes at = classify_all(s, passes, step, ws);
        ws.visits += s.n;
        if (at.upper == piece.upper && at.lower == piece.lower) {
            r.tau = step;
            r.line = line_of(s, at, Classes{}, h);
            r.written = false;
        }
        return;
    }
}

}  // namespace

// The shift of the whole vector from the rounds alone, from `tau` (or, when
// it is NaN, from the hyperplane's shift: every element free).
template <class T>
Rounds whole(const Span<T> &s, const Table<T> &passes, double h, double tau, Search b,
             Workspace &ws, Speculation *speculation) noexcept
{
    const Classes none{};
    if (std::isnan(tau)) {
        const Line all_free = line_of(s, classify_all(s, passes, k_nan, ws), none, h);
        ws.visits += s.n;
        tau = all_free.root();
        if (!std::isfinite(tau)) {
            return {};
        }
        if (!s.l && !s.u && s.l_all == -k_inf && s.u_all == k_inf) {
            return {Outcome::root, tau, all_free};  // the hyperplane: one formula
        }
    }
    Rounds r = newton(s, passes, none, h, s.n, tau, b, ws, speculation);
    if (r.outcome == Outcome::root) {
        onto_flat_piece(s, passes, h, r, ws);
    }
    return r;
}

template Rounds newton<double>(const Span<double> &, const Table<double> &, const Classes &, double,
                               std::int64_t, double, Search, Workspace &, Speculation *) noexcept;
template Rounds newton<float>(const Span<float> &, const Table<float> &, const Classes &, double,
                              std::int64_t, double, Search, Workspace &, Speculation *) noexcept;
template Rounds whole<double>(const Span<double> &, const Table<double> &, double, double, Search,
                              Workspace &, Speculation *) noexcept;
template Rounds whole<float>(const Span<float> &, const Table<float> &, double, double, Search,
                             Workspace &, Speculation *) noexcept;

}  // namespace tavorin::shift
