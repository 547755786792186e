// The element formats every loader, kernel and reader shares: binary16, f143 and the
// weight expansion, at the values where rounding and range decide.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tarn/emulate.hpp"

namespace tarn {
namespace {

TEST(ElementFormats, FloatToF16RoundsToNearestEvenAcrossTheRange) {
    struct Case {
        float value;
        std::uint16_t bits;
    };
    const Case cases[] = {
        {1.0f, 0x3c00},
        {0.1f, 0x2e66},
        {-2.5f, 0xc100},
        {-0.0f, 0x8000},
        {1.0f + 0x1p-11f, 0x3c00},      // tie, down to the even mantissa
        {1.0f + 3 * 0x1p-11f, 0x3c02},  // tie, up to the even mantissa
        {1.0f + 0x1p-11f + 0x1p-20f, 0x3c01},
        {65504.0f, 0x7bff},
        {65519.0f, 0x7bff},
        {65520.0f, 0x7c00},  // ties away from the largest finite: infinity
        {std::numeric_limits<float>::infinity(), 0x7c00},
        {0x1p-14f, 0x0400},             // smallest normal
        {0x1p-14f - 0x1p-24f, 0x03ff},  // largest subnormal
        {0x1p-24f, 0x0001},             // smallest subnormal
        {0x1p-25f, 0x0000},             // tie between 0 and the smallest subnormal
        {0x1.8p-25f, 0x0001},
        {3 * 0x1p-25f, 0x0002},  // tie between subnormals 1 and 2, to even
        {1e-30f, 0x0000},
        {0x1.ffep-15f, 0x0400},  // rounds up out of the subnormals
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(float_to_f16(c.value), c.bits);
    }
    EXPECT_EQ(float_to_f16(std::numeric_limits<float>::quiet_NaN()), 0x7e00);
    EXPECT_EQ(float_to_f16(-std::numeric_limits<float>::quiet_NaN()), 0xfe00);
}

TEST(ElementFormats, EveryF16SurvivesTheRoundTripExactly) {
    for (std::uint32_t bits = 0; bits < 0x10000; ++bits) {
        const auto half = static_cast<std::uint16_t>(bits);
        const float value = f16_to_float(half);
        if (std::isnan(value)) {
            EXPECT_EQ(half & 0x7c00, 0x7c00);
            EXPECT_NE(half & 0x03ff, 0);
            EXPECT_TRUE(std::isnan(f16_to_float(float_to_f16(value))));
            continue;
        }
        ASSERT_EQ(float_to_f16(value), half) << "bits " << bits;
    }
    EXPECT_EQ(f16_to_float(0x0001), 0x1p-24f);
    EXPECT_EQ(f16_to_float(0xfbff), -65504.0f);
}

TEST(ElementFormats, F143HasBiasSevenSubnormalsAndNoInfinity) {
    struct Case {
        std::uint8_t bits;
        float value;
    };
    const Case cases[] = {
        {0x38, 1.0f},    {0x39, 1.125f},      {0x7e, 448.0f},  {0x78, 256.0f},
        {0x08, 0x1p-6f}, {0x07, 7 * 0x1p-9f}, {0x01, 0x1p-9f}, {0xb8, -1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.bits));
        EXPECT_EQ(f143_to_float(c.bits), c.value);
    }
    EXPECT_TRUE(std::isnan(f143_to_float(0x7f)));
    EXPECT_TRUE(std::isnan(f143_to_float(0xff)));
    EXPECT_TRUE(std::signbit(f143_to_float(0x80)));
    for (std::uint32_t bits = 0; bits < 256; ++bits) {
        if ((bits & 0x7f) == 0x7f) {
            continue;
        }
        const auto code = static_cast<std::uint8_t>(bits);
        ASSERT_EQ(float_to_f143(f143_to_float(code)), code) << "bits " << bits;
    }
}

TEST(ElementFormats, FloatToF143RoundsToEvenAndRefusesWhatItCannotHold) {
    struct Case {
        float value;
        std::optional<std::uint8_t> bits;
    };
    const Case cases[] = {
        {1.0625f, 0x38},                         // tie between 1 and 1.125, to the even mantissa
        {1.1875f, 0x3a},                         // tie between 1.125 and 1.25, to the even mantissa
        {1.07f, 0x39},         {-0.003f, 0x82},  // 1.54 subnormal steps of 2^-9
        {0x1p-10f, 0x00},                        // tie between 0 and the smallest subnormal
        {460.0f, 0x7e},        {464.0f, std::nullopt},
        {-1e6f, std::nullopt}, {std::numeric_limits<float>::infinity(), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(float_to_f143(c.value), c.bits);
    }
    EXPECT_EQ(float_to_f143(std::numeric_limits<float>::quiet_NaN()), 0x7f);
}

TEST(ElementFormats, ExpansionScalesByAPowerOfTwoAndRoundsOnce) {
    struct Case {
        std::uint8_t bits;
        std::int8_t scale;
        std::uint16_t half;
    };
    const Case cases[] = {
        {0x38, 0, 0x3c00},    {0x38, -3, 0x3000},
        {0xb9, 1, 0xc080},    {0x7e, 7, 0x7b00},  // 448 x 128 = 57344, still finite
        {0x7e, 8, 0x7c00},                        // past 65504: infinity
        {0x01, -15, 0x0001},                      // 2^-24, the smallest binary16 subnormal
        {0x03, -16, 0x0002},                      // 1.5 x 2^-24 ties to the even subnormal
        {0x01, -20, 0x0000},  {0x7f, 0, 0x7e00},
        {0x38, -128, 0x0000}, {0x38, 127, 0x7c00},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(c.bits) << " scale " << int{c.scale});
        EXPECT_EQ(expand_f143_to_f16(c.bits, c.scale), c.half);
    }
}

}  // namespace
}  // namespace tarn
