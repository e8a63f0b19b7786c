#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "support/TempFiles.h"
#include "support/Tools.h"

namespace varnokt {
namespace {

template <std::size_t N>
std::string Hex(const std::uint8_t (&digest)[N]) {
    std::string text;
    char two[3];
    for (const std::uint8_t b : digest) {
        std::snprintf(two, sizeof two, "%02x", b);
        text += two;
    }
    return text;
}

// The bytes fed in pieces of `piece` bytes (0: all at once), so that every way the
// partial block fills is taken.
std::string Md5Of(const std::string& bytes, std::size_t piece = 0) {
    Md5State s;
    Md5Begin(s);
    if (piece == 0) piece = bytes.size() + 1;
    for (std::size_t at = 0; at < bytes.size(); at += piece)
        Md5Add(s, bytes.data() + at, std::min(piece, bytes.size() - at));
    std::uint8_t digest[16];
    Md5End(s, digest);
    return Hex(digest);
}

std::string Sha256Of(const std::string& bytes, std::size_t piece = 0) {
    Sha256State s;
    Sha256Begin(s);
    if (piece == 0) piece = bytes.size() + 1;
    for (std::size_t at = 0; at < bytes.size(); at += piece)
        Sha256Add(s, bytes.data() + at, std::min(piece, bytes.size() - at));
    std::uint8_t digest[32];
    Sha256End(s, digest);
    return Hex(digest);
}

struct Vector {
    std::string Message;
    const char* Digest;
};

// RFC 1321, appendix A.5.
const Vector Md5Vectors[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
    {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
};

// FIPS 180-4's examples (the NIST sample computations), the million 'a', and the
// lengths around the padding's edge of 55 and 56 bytes.
const Vector Sha256Vectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmn"
     "opqrsmnopqrstnopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Digests, PublishedVectors) {
    for (const Vector& v : Md5Vectors) {
        SCOPED_TRACE(v.Message.substr(0, 40));
        EXPECT_EQ(Md5Of(v.Message), v.Digest);
        for (const std::size_t piece : {1u, 7u, 63u, 64u, 65u})
            EXPECT_EQ(Md5Of(v.Message, piece), v.Digest) << "pieces of " << piece;
    }
    for (const Vector& v : Sha256Vectors) {
        SCOPED_TRACE(v.Message.substr(0, 40));
        EXPECT_EQ(Sha256Of(v.Message), v.Digest);
        for (const std::size_t piece : {1u, 7u, 63u, 64u, 65u})
            EXPECT_EQ(Sha256Of(v.Message, piece), v.Digest) << "pieces of " << piece;
    }
}

// Lengths on both sides of every padding edge and random ones, against the system's tools.
TEST(Digests, AgreeWithCoreutils) {
    VARNOKT_REQUIRE_TOOL("md5sum", "coreutils");
    VARNOKT_REQUIRE_TOOL("sha256sum", "coreutils");
    std::mt19937 random(32);
    std::printf("seed 32\n");
    std::vector<std::size_t> lengths = {55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129};
    for (int k = 0; k < 12; ++k) lengths.push_back(random() % 300000);
    test::TempDir dir;
    for (const std::size_t length : lengths) {
        SCOPED_TRACE(length);
        std::string bytes(length, '\0');
        for (char& c : bytes) c = static_cast<char>(random());
        const std::string path = dir.File("bytes");
        test::WriteFileBytes(path, test::Bytes(bytes.begin(), bytes.end()));
        const test::CommandRun md5 = test::RunCommand("md5sum < " + test::Quote(path));
        const test::CommandRun sha = test::RunCommand("sha256sum < " + test::Quote(path));
        ASSERT_EQ(md5.Status, 0);
        ASSERT_EQ(sha.Status, 0);
        EXPECT_EQ(Md5Of(bytes, 1 + random() % 5000), md5.Output.substr(0, 32));
        EXPECT_EQ(Sha256Of(bytes, 1 + random() % 5000), sha.Output.substr(0, 64));
    }
}

}  // namespace
}  // namespace varnokt
