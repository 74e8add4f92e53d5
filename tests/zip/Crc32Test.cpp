/*
 * Checks the CRC-32 function against its well-known check value, against empty input, and against
 * zlib on the first 1, 255 and 100003 bytes of random data.
 */
#include "kv/zip/Crc32.h"

#include <gtest/gtest.h>

#include "TempFolder.h"
#include "ZlibOracle.h"

TEST(Crc32, GivesTheCheckValueAndAgreesWithZlib) {
    EXPECT_EQ(kv::zip::crc32(kv::test::bytesOf("123456789")), 0xCBF43926u);
    EXPECT_EQ(kv::zip::crc32({}), 0u);
    auto const data = kv::test::zip::randomBytes(100'003);
    for (std::size_t size : {std::size_t(1), std::size_t(255), data.size()}) {
        auto const part = std::span(data).first(size);
        EXPECT_EQ(kv::zip::crc32(part), kv::test::zip::zlibCrc(part)) << size << " bytes";
    }
}
