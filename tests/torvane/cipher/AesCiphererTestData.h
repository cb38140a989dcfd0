/*
 * Gives the cipher tests one fixed key, IV and text, plus the framed bytes that each combination
 * of mode, key size and checksum must produce from them. A test takes a row of the table, builds a
 * cipherer from its mode and bits, and compares the output with the row in hexadecimal. The 128
 * and 192 bit keys are prefixes of the 256 bit one, so a single key string serves all three sizes.
 * Since the key, IV and text are baked into the expected bytes, changing one of them means making
 * the whole table again.
 */
#pragma once

// Key material, expected buffers and helpers shared by the AesCipherer tests.

#include <string>
#include <vector>

#include "CipherTestSupport.h"
#include "common/CapturingLog.h"
#include "torvane/cipher/AesCipherer.h"

namespace aestest {

using ciphertest::Bytes;
using ciphertest::FromHex;
using ciphertest::ToHex;
using zq::proxy::AesCipherer;
using zq::proxy::AesKey;

// Fixed key material; the expected bytes below were made with the openssl command
// line tool ("openssl enc -aes-<bits>-<mode> -K <key> -iv <iv> -nosalt") over the
// data, or over the data followed by its MD5 digest, with the header byte put in
// front by hand.
inline const std::string kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
inline const std::string kIvHex = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
inline const std::string kData = "The quick brown fox!";  // 20 bytes
// MD5 digest of kData. Its 16 bytes follow the 20 of the text before enciphering, so a checksummed
// row enciphers 36 bytes.
inline const std::string kDataMd5Hex = "09a0694059eb5e81861773ed4ff57c00";

// One row of the table: the settings of a cipherer, whether the checksum is asked for, and the
// exact result in lowercase hexadecimal.
struct GoldenCase {
  int mode;
  int bits;
  bool checksum;
  const char* framed;  // header byte + ciphertext
};

// The header byte holds the number of padding bytes, with 0x80 added when there is a checksum. In
// CBC, 20 bytes are padded by 12 to 32, giving header 0c and 33 bytes in all; with the digest, 36
// are padded by 12 to 48, giving 8c and 49 bytes. CFB and OFB do not pad, so their headers are 00
// and 80 and the sizes 21 and 37. These two modes agree on the first 16 bytes of ciphertext and
// part after them, so the text has to be longer than one block to tell them apart.
inline const GoldenCase kGolden[] = {
    {zq::proxy::AesModeCbc, 128, false, "0c66c79eeb9465863ede43c216978135de6377b6e38fff0c63e54c69a575519be1"},
    {zq::proxy::AesModeCbc, 128, true,
     "8c66c79eeb9465863ede43c216978135deef4d3a72e0d3c14b116c31b5f4fdd38f14473a81bee23e65344543fe21f8e0e5"},
    {zq::proxy::AesModeCbc, 192, false, "0c2c7e989df3c67fdb9a87927ed5aca4ef2dbd69299678c3718d94e12ec1d54f3b"},
    {zq::proxy::AesModeCbc, 192, true,
     "8c2c7e989df3c67fdb9a87927ed5aca4ef38f730ff6d720da10ccc04d1f473415b7ec23a2c2fc8825b1d2c9535eb4ccb9c"},
    {zq::proxy::AesModeCbc, 256, false, "0c64bac78bf92341822f9cb229d519900698b38444d6594904f0baa0f6c15f5e02"},
    {zq::proxy::AesModeCbc, 256, true,
     "8c64bac78bf92341822f9cb229d5199006dd742da92c8d39ca7cfda9c58d7e0c80cf86a8a58b810e5fe36cbcf98fa66aa2"},
    {zq::proxy::AesModeCfb128, 128, false, "000a70b4de8768611dab835ca55bd0ffaf6f847c0e"},
    {zq::proxy::AesModeCfb128, 128, true, "800a70b4de8768611dab835ca55bd0ffaf6f847c0e8154a1703c9094c055039e7dfc87eef0"},
    {zq::proxy::AesModeCfb128, 192, false, "00aaabb4c6be1e2d5a63b0c73fe5aaeb102179fcbf"},
    {zq::proxy::AesModeCfb128, 192, true, "80aaabb4c6be1e2d5a63b0c73fe5aaeb102179fcbfb9d932742120d6d3e37549b66c508d0b"},
    {zq::proxy::AesModeCfb128, 256, false, "0088f764dd07cd156e646b8af7647c82c0b4c232b2"},
    {zq::proxy::AesModeCfb128, 256, true, "8088f764dd07cd156e646b8af7647c82c0b4c232b23586c863921d7edbe1eb1341b192a30b"},
    {zq::proxy::AesModeOfb, 128, false, "000a70b4de8768611dab835ca55bd0ffaf8d828de8"},
    {zq::proxy::AesModeOfb, 128, true, "800a70b4de8768611dab835ca55bd0ffaf8d828de8f80b5531b8a4f13365d16555d4425369"},
    {zq::proxy::AesModeOfb, 192, false, "00aaabb4c6be1e2d5a63b0c73fe5aaeb106e0c6a4f"},
    {zq::proxy::AesModeOfb, 192, true, "80aaabb4c6be1e2d5a63b0c73fe5aaeb106e0c6a4ff7b32c043b5951a04d13dd6d5bf8c8be"},
    {zq::proxy::AesModeOfb, 256, false, "0088f764dd07cd156e646b8af7647c82c051b29aef"},
    {zq::proxy::AesModeOfb, 256, true, "8088f764dd07cd156e646b8af7647c82c051b29aef44c669686d8096cb07b6add83b11ef3f"},
};

inline AesKey MakeKey(int bits, int mode) {
  std::vector<char> bytes = FromHex(kKeyHex);
  // Keeps the first bits / 8 bytes, so 192 keeps 24 of the 32. A size above 256 would be filled up
  // with zero bytes.
  bytes.resize(static_cast<std::size_t>(bits / 8));
  AesKey key;
  key.set(bytes, mode);
  return key;
}

inline AesCipherer MakeCipherer(int bits, int mode) { return AesCipherer(MakeKey(bits, mode), FromHex(kIvHex)); }

// The empty key is valid and needs no IV, so the data is framed without being enciphered.
inline AesCipherer PassThrough() {
  AesKey empty;
  empty.set({}, zq::proxy::AesModeNone);
  return AesCipherer(empty, {});
}

inline std::string Describe(int mode, int bits, bool checksum) {
  return "mode " + std::to_string(mode) + ", " + std::to_string(bits) + " bits, checksum " +
         (checksum ? "on" : "off");
}

template <class Byte>
std::vector<char> AsChars(const std::vector<Byte>& bytes) {
  return std::vector<char>(bytes.begin(), bytes.end());
}

inline std::vector<std::string> Criticals(const zqtest::CapturingLog& log) { return log.texts(vk::vkLogCritical); }

using Lines = std::vector<std::string>;

}  // namespace aestest
