// The extended-precision arithmetic (base/extended.h): named hard cases with
// their results on every CPU, and on x86-64 a randomised comparison with the
// x87's own `long double` (64-bit significand), bit for bit. The number of
// random operations is EDGESEG_EXTENDED_CASES (default 2^21, a few seconds).
#include <gtest/gtest.h>

#include <cfenv>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/extended.h"
#include "base/two_sum.h"

#if defined(__x86_64__) && LDBL_MANT_DIG == 64
#define EDGESEG_HAVE_X87 1
#include <fpu_control.h>
#else
#define EDGESEG_HAVE_X87 0
#endif

namespace {

using edgeseg::Extended;

uint64_t Bits(double x) {
  uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

uint32_t Bits(float x) {
  uint32_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

// An Extended as text for failure messages.
std::string Show(const Extended& x) {
  char text[96];
  if (x.special) {
    std::snprintf(text, sizeof text, "special %016llx", static_cast<unsigned long long>(Bits(x.other)));
  } else {
    std::snprintf(text, sizeof text, "%c%016llx * 2^%d", x.negative ? '-' : '+',
                  static_cast<unsigned long long>(x.significand), x.exponent);
  }
  return text;
}

enum class Op { Add, Subtract, Multiply, Divide };

Extended Apply(Op op, const Extended& a, const Extended& b) {
  switch (op) {
    case Op::Add: return edgeseg::Add(a, b);
    case Op::Subtract: return edgeseg::Subtract(a, b);
    case Op::Multiply: return edgeseg::Multiply(a, b);
    case Op::Divide: return edgeseg::Divide(a, b);
  }
  return {};
}

const double kInf = std::numeric_limits<double>::infinity();

// Results on every CPU; on x86-64 each one is also checked against the x87.
// `value` is the result stored to double, `single` stored to float.
struct HardCase {
  const char* name;
  Op op;
  double a;
  double b;
  uint64_t value;
  uint32_t single;
};

// clang-format off
const HardCase kHardCases[] = {
    // 1 + 2^-64 is halfway between 64-bit neighbours: to the even one, 1.
    {"tie at 64 bits to even below", Op::Add, 1.0, 0x1p-64, Bits(1.0), Bits(1.0f)},
    // 1 + 2^-53 + 2^-64 rounds to 64 bits as 1 + 2^-53, then to double as 1
    // (halfway, even); a plain double sum would give 1 + 2^-52.
    {"double rounding through a 64-bit tie", Op::Add, 1.0, 0x1p-53 + 0x1p-64, Bits(1.0), Bits(1.0f)},
    // 1 + 2^-53 + 2^-63: exact in 64 bits, above halfway for double.
    {"64-bit exact, above the double midpoint", Op::Add, 1.0, 0x1p-53 + 0x1p-63, Bits(1.0 + 0x1p-52), Bits(1.0f)},
    // 2 - 2^-52 + 2^-52 - 2^-65: 2 - 2^-65 carries into the next binade.
    {"carry into a new binade", Op::Add, 2.0 - 0x1p-52, 0x1p-52 - 0x1p-65, Bits(2.0), Bits(2.0f)},
    // A sticky bit far below: 2^100 - 2^-100 is 2^100 in 64 bits.
    {"far smaller operand subtracted", Op::Add, 0x1p100, -0x1p-100, Bits(0x1p100), Bits(0x1p100f)},
    {"exact cancellation is +0", Op::Add, 1.5, -1.5, Bits(0.0), Bits(0.0f)},
    {"-0 plus -0 is -0", Op::Add, -0.0, -0.0, Bits(-0.0), Bits(-0.0f)},
    {"-0 minus +0 is -0", Op::Subtract, -0.0, 0.0, Bits(-0.0), Bits(-0.0f)},
    {"subnormal sum", Op::Add, 0x1p-1074, 0x1p-1074, Bits(0x1p-1073), Bits(0.0f)},
    // 1.5 * 2^-1074 stored to double: halfway between 1 and 2 units, even 2.
    {"subnormal store, tie to even above", Op::Multiply, 0x1p-1000, 0x1.8p-74, Bits(0x1p-1073), Bits(0.0f)},
    {"subnormal store, tie to even zero", Op::Multiply, 0x1p-1000, 0x1p-75, Bits(0.0), Bits(0.0f)},
    {"subnormal store, above the tie", Op::Multiply, 0x1.8p-1000, 0x1p-75, Bits(0x1p-1074), Bits(0.0f)},
    {"negative subnormal product", Op::Multiply, -0x1p-1000, 0x1p-70, Bits(-0x1p-1070), Bits(-0.0f)},
    {"single subnormal store", Op::Multiply, 0x1.8p-75, 0x1p-75, Bits(0x1.8p-150), Bits(0x1p-149f)},
    {"single tie at the top of a binade", Op::Add, 0x1.fffffep0, 0x1p-24, Bits(0x1.ffffffp0), Bits(2.0f)},
    {"overflow on the store to single", Op::Multiply, 0x1p100, 0x1p100, Bits(0x1p200), Bits(HUGE_VALF)},
    {"overflow on the store to double", Op::Multiply, 0x1p1000, 0x1p100, Bits(kInf), Bits(HUGE_VALF)},
    {"product of 53-bit significands rounded", Op::Multiply, 0x1.fffffffffffffp0, 0x1.fffffffffffffp0,
     Bits(0x1.ffffffffffffep1), Bits(4.0f)},
    {"one third", Op::Divide, 1.0, 3.0, Bits(1.0 / 3.0), Bits(1.0f / 3.0f)},
    {"255 over a single", Op::Divide, 255.0, 4101.2001953125, Bits(0x1.fd5a7435f2e75p-5), Bits(0x1.fd5a74p-5f)},
    {"infinity plus finite", Op::Add, kInf, -1.0, Bits(kInf), Bits(HUGE_VALF)},
    {"infinity minus infinity is the default NaN", Op::Subtract, kInf, kInf, 0xFFF8000000000000u, 0xFFC00000u},
    {"zero times infinity is the default NaN", Op::Multiply, 0.0, -kInf, 0xFFF8000000000000u, 0xFFC00000u},
    {"0 / 0 is the default NaN", Op::Divide, 0.0, 0.0, 0xFFF8000000000000u, 0xFFC00000u},
    {"finite over zero", Op::Divide, -2.0, 0.0, Bits(-kInf), Bits(-HUGE_VALF)},
    {"finite over infinity", Op::Divide, 2.0, -kInf, Bits(-0.0), Bits(-0.0f)},
    {"a NaN operand is the result", Op::Add, 1.0, std::numeric_limits<double>::quiet_NaN(),
     Bits(std::numeric_limits<double>::quiet_NaN()), Bits(std::numeric_limits<float>::quiet_NaN())},
};
// clang-format on

#if EDGESEG_HAVE_X87
long double X87(Op op, long double a, long double b) {
  switch (op) {
    case Op::Add: return a + b;
    case Op::Subtract: return a - b;
    case Op::Multiply: return a * b;
    case Op::Divide: return a / b;
  }
  return 0;
}

// Whether x holds exactly the x87 value y (its 80 bits).
bool SameAsX87(const Extended& x, long double y) {
  if (std::isnan(y) || std::isinf(y)) return x.special && Bits(x.other) == Bits(static_cast<double>(y));
  uint64_t significand;
  uint16_t signExponent;
  std::memcpy(&significand, &y, sizeof significand);
  std::memcpy(&signExponent, reinterpret_cast<const char*>(&y) + 8, sizeof signExponent);
  if (x.special || x.negative != ((signExponent >> 15) != 0)) return false;
  if (significand == 0) return x.significand == 0;
  return x.significand == significand && x.exponent == (signExponent & 0x7FFF) - 16383 - 63;
}
#endif

TEST(Extended, HardCasesOnEveryCpu) {
  for (const HardCase& c : kHardCases) {
    const Extended r = Apply(c.op, edgeseg::ToExtended(c.a), edgeseg::ToExtended(c.b));
    EXPECT_EQ(Bits(edgeseg::ToDouble(r)), c.value) << c.name << ": " << Show(r);
    EXPECT_EQ(Bits(edgeseg::ToFloat(r)), c.single) << c.name << ": " << Show(r);
#if EDGESEG_HAVE_X87
    const long double y = X87(c.op, c.a, c.b);
    EXPECT_TRUE(SameAsX87(r, y)) << c.name << ": " << Show(r);
    EXPECT_EQ(Bits(static_cast<double>(y)), c.value) << c.name << " (x87)";
    EXPECT_EQ(Bits(static_cast<float>(y)), c.single) << c.name << " (x87)";
#endif
  }
  // The double-rounding case above is one where the plain sum differs.
  EXPECT_NE(Bits(1.0 + (0x1p-53 + 0x1p-64)), Bits(edgeseg::ExtendedSum(1.0, 0x1p-53 + 0x1p-64)));
}

// Operands whose lost low bits decide a tie: an integer of 63 bits against a
// power of two 64 bits or more above it.
TEST(Extended, StickyBitsDecideTies) {
  struct Case {
    const char* name;
    Op op;
    double a;
    int64_t b;
    uint64_t significand;
    int32_t exponent;
  };
  // clang-format off
  const Case cases[] = {
      // 2^126 + 2^62 + 1: just above the tie, so up.
      {"sum just above a tie", Op::Add, 0x1p126, (int64_t{1} << 62) + 1, (uint64_t{1} << 63) + 1, 63},
      // 2^126 - 2^61 - 1: just below the tie of 2^126 - 2^62 and 2^126.
      {"difference just below a tie", Op::Subtract, 0x1p126, (int64_t{1} << 61) + 1, ~uint64_t{0}, 62},
      {"difference far below, back to the power of two", Op::Subtract, 0x1p126, 3, uint64_t{1} << 63, 63},
  };
  // clang-format on
  for (const Case& c : cases) {
    const Extended r = Apply(c.op, edgeseg::ToExtended(c.a), edgeseg::ToExtended(c.b));
    EXPECT_EQ(r.significand, c.significand) << c.name << ": " << Show(r);
    EXPECT_EQ(r.exponent, c.exponent) << c.name << ": " << Show(r);
#if EDGESEG_HAVE_X87
    EXPECT_TRUE(SameAsX87(r, X87(c.op, c.a, static_cast<long double>(c.b)))) << c.name;
#endif
  }
}

// What the double paths beside the extended arithmetic rely on, at run
// time: rounding to nearest, and a * b - c not contracted into one fused
// operation (which would give the product's rounding error here, not 0).
TEST(Extended, DoubleArithmeticIsPlainIeee) {
  EXPECT_EQ(std::fegetround(), FE_TONEAREST);
  volatile double a = 1.0 + 0x1p-30;
  const double product = a * a;
  volatile double c = product;
  EXPECT_EQ(a * a - c, 0.0) << "multiply-add contraction is on";
  // 1 + 2^-53 is a tie: to even, 1; an 80-bit register would keep it.
  volatile double one = 1.0;
  volatile double half = 0x1p-53;
  EXPECT_EQ(one + half - one, 0.0) << "excess precision";
}

TEST(Extended, IntegersAreExact) {
  struct Case {
    const char* name;
    int64_t n;
    uint64_t significand;
    int32_t exponent;
    bool negative;
  };
  // clang-format off
  const Case cases[] = {
      {"one", 1, uint64_t{1} << 63, -63, false},
      {"2^53 + 1, not a double", (int64_t{1} << 53) + 1, (uint64_t{1} << 63) | (uint64_t{1} << 10), -10, false},
      {"largest", std::numeric_limits<int64_t>::max(), ~uint64_t{0} << 1, -1, false},
      {"smallest", std::numeric_limits<int64_t>::min(), uint64_t{1} << 63, 0, true},
  };
  // clang-format on
  for (const Case& c : cases) {
    const Extended x = edgeseg::ToExtended(c.n);
    EXPECT_EQ(x.significand, c.significand) << c.name;
    EXPECT_EQ(x.exponent, c.exponent) << c.name;
    EXPECT_EQ(x.negative, c.negative) << c.name;
  }
}

#if EDGESEG_HAVE_X87
// Operands that make the rounding points likely: significands with only a
// few leading bits, exponents close together or just far enough apart for
// the smaller to land at the 64-bit rounding position, subnormals, zeros,
// infinities and NaNs now and then.
class OperandSource {
 public:
  explicit OperandSource(uint64_t seed) : rng_(seed) {}

  double Double() {
    const uint64_t kind = rng_() % 64;
    if (kind == 0) return 0.0 * Sign();
    if (kind == 1) return kInf * Sign();
    if (kind == 2) return std::numeric_limits<double>::quiet_NaN();
    uint64_t significand = rng_() >> 11 | uint64_t{1} << 52;
    if (kind < 24) significand &= ~uint64_t{0} << (rng_() % 53);                       // few bits
    if (kind < 8) significand |= (rng_() & 1) * ((uint64_t{1} << (rng_() % 53)) - 1);  // runs of ones
    int exponent = static_cast<int>(rng_() % 80) - 40;
    if (kind == 3) exponent = static_cast<int>(rng_() % 2098) - 1126;  // whole range, subnormals too
    return Sign() * std::ldexp(static_cast<double>(significand), exponent - 52);
  }

  // Near a: its exponent less 0 to 130, or a itself nudged.
  double Near(double a) {
    if (!std::isfinite(a) || a == 0.0) return Double();
    int e;
    std::frexp(a, &e);
    const uint64_t kind = rng_() % 4;
    if (kind == 0) return -a * (1.0 + Sign() * std::ldexp(1.0, -static_cast<int>(rng_() % 60)));
    const double b = Double();
    int f;
    const double m = std::frexp(b, &f);
    if (!std::isfinite(b) || b == 0.0) return b;
    return std::ldexp(m, e - static_cast<int>(rng_() % 131));
  }

  // Random bits, or a top bit with a few bits just below it and at the
  // bottom (a 64-bit significand close to a power of two).
  int64_t Integer() {
    uint64_t bits = rng_() >> (rng_() % 64);
    if (rng_() % 2 == 0) {
      const int top = static_cast<int>(rng_() % 63);
      bits = uint64_t{1} << top | (rng_() % 4) << (top > 3 ? top - 3 : 0) | rng_() % 4;
    }
    return static_cast<int64_t>(bits) * (rng_() % 8 == 0 ? -1 : 1);
  }

  uint64_t Pick(uint64_t n) { return rng_() % n; }

 private:
  double Sign() { return (rng_() & 1) != 0 ? -1.0 : 1.0; }
  std::mt19937_64 rng_;
};

int64_t CaseCount() {
  const char* text = std::getenv("EDGESEG_EXTENDED_CASES");
  return text != nullptr ? std::atoll(text) : int64_t{1} << 21;
}

TEST(Extended, MatchesTheX87) {
  // The x87 must be at its default precision control, 64 bits.
  fpu_control_t control;
  _FPU_GETCW(control);
  ASSERT_EQ(control & _FPU_EXTENDED, _FPU_EXTENDED);

  struct Value {
    Extended ours;
    long double x87;
  };
  OperandSource source(20260515);
  // Earlier results, so that operands with 64-bit significands take part.
  std::vector<Value> pool(64, Value{edgeseg::ToExtended(1.0), 1.0L});
  const int64_t cases = CaseCount();
  int64_t failures = 0;
  for (int64_t i = 0; i < cases && failures < 10; ++i) {
    const auto op = static_cast<Op>(source.Pick(4));
    Value a, b;
    const uint64_t kind = source.Pick(8);
    if (kind < 3) {
      a = pool[source.Pick(pool.size())];
    } else if (kind == 3) {
      const int64_t n = source.Integer();
      a = {edgeseg::ToExtended(n), static_cast<long double>(n)};
    } else {
      const double d = source.Double();
      a = {edgeseg::ToExtended(d), d};
      // With an integer b, a power of two from 2^62 to 2^128: often about 2^64
      // times b, where b's lowest bits decide ties.
      if (kind == 5) {
        const double power = std::ldexp(1.0, 62 + static_cast<int>(source.Pick(67)));
        a = {edgeseg::ToExtended(power), power};
      }
    }
    if (kind == 1) {
      b = pool[source.Pick(pool.size())];
    } else if (kind == 4 || kind == 5) {
      const int64_t n = source.Integer();
      b = {edgeseg::ToExtended(n), static_cast<long double>(n)};
    } else {
      const double d = (op == Op::Add || op == Op::Subtract) && source.Pick(2) == 0
                           ? source.Near(static_cast<double>(a.x87))
                           : source.Double();
      b = {edgeseg::ToExtended(d), d};
    }
    const Extended ours = Apply(op, a.ours, b.ours);
    const long double x87 = X87(op, a.x87, b.x87);
    const double asDouble = edgeseg::ToDouble(ours);
    const float asFloat = edgeseg::ToFloat(ours);
    if (!SameAsX87(ours, x87) || Bits(asDouble) != Bits(static_cast<double>(x87)) ||
        Bits(asFloat) != Bits(static_cast<float>(x87))) {
      ++failures;
      ADD_FAILURE() << "case " << i << " op " << static_cast<int>(op) << ": " << Show(a.ours) << " and " << Show(b.ours)
                    << " gave " << Show(ours) << ", the x87 " << std::hexfloat << x87;
    }
    pool[source.Pick(pool.size())] = {ours, x87};
  }
  EXPECT_EQ(failures, 0);
  std::printf("%lld operations compared with the x87\n", static_cast<long long>(cases));
}

// ExtendedSum (the statistics' slow path) against the x87 sum of two doubles.
TEST(Extended, SumOfDoublesMatchesTheX87) {
  OperandSource source(7);
  const int64_t cases = CaseCount();
  int64_t mismatches = 0;
  for (int64_t i = 0; i < cases; ++i) {
    const double a = source.Double();
    const double b = source.Pick(2) == 0 ? source.Near(a) : source.Double();
    const auto x87 = static_cast<double>(static_cast<long double>(a) + static_cast<long double>(b));
    if (Bits(edgeseg::ExtendedSum(a, b)) != Bits(x87)) ++mismatches;
  }
  EXPECT_EQ(mismatches, 0);
}
#else
TEST(Extended, MatchesTheX87) { GTEST_SKIP() << "no x87 on this CPU; the hard cases cover it"; }
#endif

}  // namespace
