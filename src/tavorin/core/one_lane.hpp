// The lane operations of simd.hpp on a single double, for the rounds of a
// vector alone (rounds.cpp runs iteration.inc on them): the same results as
// any one lane of simd.hpp's, without three more to carry.
#ifndef TAVORIN_CORE_ONE_LANE_HPP
#define TAVORIN_CORE_ONE_LANE_HPP

#include <cstdint>
#include <cstring>

namespace tavorin::simd::one {

struct F64x1 {
    double v;
};
struct Mask1 {
    bool m;
};

// clang-format off: a table of one-line operations, each as simd.hpp's on one lane
inline F64x1 load(const double *p) noexcept { return {*p}; }
inline void store(double *p, F64x1 a) noexcept { *p = a.v; }
inline F64x1 broadcast(double x) noexcept { return {x}; }
inline F64x1 zero() noexcept { return {0.0}; }
inline F64x1 operator+(F64x1 a, F64x1 b) noexcept { return {a.v + b.v}; }
inline F64x1 operator-(F64x1 a, F64x1 b) noexcept { return {a.v - b.v}; }
inline F64x1 operator*(F64x1 a, F64x1 b) noexcept { return {a.v * b.v}; }
// max gives b where either is NaN, as the lanes' max does.
inline F64x1 max(F64x1 a, F64x1 b) noexcept { return {a.v > b.v ? a.v : b.v}; }
inline Mask1 lt(F64x1 a, F64x1 b) noexcept { return {a.v < b.v}; }
inline Mask1 le(F64x1 a, F64x1 b) noexcept { return {a.v <= b.v}; }
inline Mask1 eq(F64x1 a, F64x1 b) noexcept { return {a.v == b.v}; }
inline Mask1 ne(F64x1 a, F64x1 b) noexcept { return {a.v != b.v}; }
inline Mask1 operator&(Mask1 a, Mask1 b) noexcept { return {a.m && b.m}; }
inline Mask1 operator|(Mask1 a, Mask1 b) noexcept { return {a.m || b.m}; }
inline Mask1 andnot(Mask1 a, Mask1 b) noexcept { return {!a.m && b.m}; }  // b and not a
inline int bits(Mask1 m) noexcept { return m.m ? 1 : 0; }
inline Mask1 mask(int set) noexcept { return {(set & 1) != 0}; }
inline F64x1 select(Mask1 m, F64x1 a, F64x1 b) noexcept { return m.m ? a : b; }
inline F64x1 keep(Mask1 m, F64x1 a) noexcept { return {m.m ? a.v : 0.0}; }
// clang-format on

// The next double above x by its bits, as simd.hpp's.
inline F64x1 next_up(F64x1 x) noexcept
{
    std::int64_t b;
    std::memcpy(&b, &x.v, sizeof b);
    b = x.v == 0.0 ? 1 : x.v < 0.0 ? b - 1 : b + 1;
    F64x1 r;
    std::memcpy(&r.v, &b, sizeof b);
    return r;
}
inline F64x1 next_down(F64x1 x) noexcept
{
    F64x1 r = next_up({-x.v});
    r.v = -r.v;
    return r;
}

}  // namespace tavorin::simd::one

#endif
