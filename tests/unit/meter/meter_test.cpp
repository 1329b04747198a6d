#include "meter/meter.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace quillaby::meter {
namespace {

TEST(ProtocolTest, NamesAndCounterWidths) {
    const struct {
        Protocol protocol;
        std::string_view name;
        int bits;
    } cases[] = {
        {Protocol::scm, "SCM", 24},   {Protocol::scmPlus, "SCM+", 32},
        {Protocol::idm, "IDM", 32},   {Protocol::netIdm, "NetIDM", 32},
        {Protocol::r900, "R900", 24},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(protocolName(c.protocol), c.name);
        EXPECT_EQ(protocolFromName(c.name), c.protocol) << c.name;
        EXPECT_EQ(counterBits(c.protocol), c.bits) << c.name;
    }
    EXPECT_EQ(protocolFromName("scm"), std::nullopt);
    EXPECT_EQ(protocolFromName(""), std::nullopt);
}

// The byte-oriented messages carry SCM's commodity code in the low nibble of a whole type
// byte; SCM and R900 carry it as it is.
TEST(MeterKindTest, KindFromMessageType) {
    const struct {
        std::string_view protocol;
        std::int64_t ertType;
        MeterKind kind;
    } cases[] = {
        {"SCM", 4, MeterKind::electric},
        {"SCM", 5, MeterKind::electric},
        {"SCM", 7, MeterKind::electric},
        {"SCM", 8, MeterKind::electric},
        {"SCM", 2, MeterKind::gas},
        {"SCM", 12, MeterKind::unknown},
        {"SCM", 0x17, MeterKind::unknown},
        {"R900", 7, MeterKind::electric},
        {"SCM+", 0x17, MeterKind::electric},
        {"IDM", 0x12, MeterKind::gas},
        {"NetIDM", 0x28, MeterKind::electric},
        {"IDM", 0x1B, MeterKind::unknown},
        {"other", 2, MeterKind::gas},
        {"other", 0x12, MeterKind::unknown},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kindFromType(c.protocol, c.ertType), c.kind) << c.protocol << " " << c.ertType;
    for (MeterKind kind :
         {MeterKind::electric, MeterKind::gas, MeterKind::water, MeterKind::unknown})
        EXPECT_EQ(kindFromName(kindName(kind)), kind) << kindName(kind);
    EXPECT_EQ(kindFromName("Electric"), MeterKind::unknown);
}

TEST(UnitsTest, OneTableForEveryUse) {
    const Units electric = unitsOf(MeterKind::electric, "gal");
    EXPECT_EQ(electric.unit, "kWh");
    EXPECT_EQ(electric.deviceClass, "energy");
    EXPECT_EQ(electric.divisor, 1000);
    EXPECT_EQ(electric.scale, 0.001);
    const Units gas = unitsOf(MeterKind::gas, "gal");
    EXPECT_EQ(gas.unit, "CCF");
    EXPECT_EQ(gas.divisor, 100);
    EXPECT_EQ(gas.scale, 0.01);
    const Units water = unitsOf(MeterKind::water, "L");
    EXPECT_EQ(water.unit, "L");
    EXPECT_EQ(water.deviceClass, "water");
    EXPECT_EQ(water.divisor, 1);
    const Units unknown = unitsOf(MeterKind::unknown, "gal");
    EXPECT_EQ(unknown.unit, std::nullopt);
    EXPECT_EQ(unknown.deviceClass, std::nullopt);
    EXPECT_EQ(unknown.scale, 1.0);
}

TEST(MeterIdListTest, ParsesCommaSeparatedIds) {
    const struct {
        const char* text;
        std::set<std::int64_t> ids;
        std::vector<std::string> rejected;
    } cases[] = {
        {"", {}, {}},
        {"123456789", {123456789}, {}},
        {" 1, 2 ,3,,", {1, 2, 3}, {}},
        {"0x10,4294967295", {16, 4294967295}, {}},
        {"4294967296,-1,abc,7", {7}, {"4294967296", "-1", "abc"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> rejected;
        EXPECT_EQ(parseMeterIdList(c.text, &rejected), c.ids) << c.text;
        EXPECT_EQ(rejected, c.rejected) << c.text;
    }
}

}  // namespace
}  // namespace quillaby::meter
