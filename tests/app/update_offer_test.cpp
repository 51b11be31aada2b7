// The update server's reply and its signed offer, against a key pair the
// test makes itself: a valid offer passes; each tampered field (signature,
// digest, size, URL), a huge size, an old version and malformed fields are
// refused; a reply whose keys all have the wrong types sets nothing.
#include "app/update_offer.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <functional>
#include <memory>

#include "base/bencode.h"
#include "base/sha1.h"

namespace vx {
namespace {

// A fresh 2048-bit key: its public half as an UpdateKey, its private
// exponent for signing.
class TestSigner {
 public:
  // Generates the key and keeps only n and d, each owned by a unique_ptr with BN_free. BN_bn2bin
  // writes the modulus big-endian at its minimal length, which is 256 bytes for a 2048-bit key.
  TestSigner() {
    EVP_PKEY* pkey = EVP_RSA_gen(2048);
    BIGNUM* n = nullptr;
    BIGNUM* d = nullptr;
    EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_D, &d);
    n_.reset(n);
    d_.reset(d);
    EVP_PKEY_free(pkey);
    key.modulus.resize(size_t(BN_num_bytes(n_.get())));
    BN_bn2bin(n_.get(), key.modulus.data());
  }

  // The signature over (digest, size) as the reply carries it.
  std::string sign(std::string_view sha, uint32_t size) const {
    // be[0..15] is never written, so m is below 2^1920 and therefore below any 2048-bit modulus.
    uint8_t be[256] = {};
    uint32_t group[6];
    // Packs the 20-byte digest into five 32-bit words with byte 0 as the lowest byte; the size
    // becomes the sixth word.
    for (size_t i = 0; i < 5; ++i)
      group[i] = uint32_t(uint8_t(sha[4 * i])) | uint32_t(uint8_t(sha[4 * i + 1])) << 8 |
                 uint32_t(uint8_t(sha[4 * i + 2])) << 16 | uint32_t(uint8_t(sha[4 * i + 3])) << 24;
    group[5] = size;
    // Writes 60 words (the six words repeated ten times) from the end of be, lowest byte last.
    // Word w's low byte lands at be[255-4w], so BN_bin2bn reads a little-endian layout as its
    // number.
    for (size_t w = 0; w < 60; ++w)
      for (size_t b = 0; b < 4; ++b) be[255 - (4 * w + b)] = uint8_t(group[w % 6] >> (8 * b));
    BIGNUM* m = BN_bin2bn(be, 256, nullptr);
    BIGNUM* s = BN_new();
    BN_CTX* ctx = BN_CTX_new();
    // Raw RSA: s = m^d mod n, with no padding.
    BN_mod_exp(s, m, d_.get(), n_.get(), ctx);
    uint8_t out_be[256];
    // The result is padded to 256 big-endian bytes, then reversed below into the little-endian
    // form the reply carries.
    BN_bn2binpad(s, out_be, 256);
    BN_free(m);
    BN_free(s);
    BN_CTX_free(ctx);
    std::string le(256, '\0');
    for (size_t i = 0; i < 256; ++i) le[i] = char(out_be[255 - i]);
    return le;
  }

  UpdateKey key;

 private:
  struct Free {
    void operator()(BIGNUM* b) const { BN_free(b); }
  };
  std::unique_ptr<BIGNUM, Free> n_, d_;
};

// The 20 raw digest bytes.
std::string digest_of(std::string_view body) {
  const Sha1Digest d = sha1_hash(body);
  return std::string(reinterpret_cast<const char*>(d.bytes.data()), 20);
}

const std::string kServer = "http://127.0.0.1:8000/";

TEST(UpdateOffer, OnlyASignedSaneNewerOfferFromTheServersHostPasses) {
  // Static, so the 2048-bit key is generated once.
  static const TestSigner signer;
  const std::string body(5000, 'p');
  const std::string sha = digest_of(body);
  // Builds a valid offer, then applies change after signing, so a changed field no longer matches
  // the signature.
  const auto offer = [&](std::function<void(UpdateOffer&)> change = {}) {
    UpdateOffer o;
    o.url = "http://127.0.0.1:8000/vellox-new";
    o.size = int64_t(body.size());
    o.version = kRunningVersion + 1;
    o.sha = sha;
    o.signature = signer.sign(sha, uint32_t(body.size()));
    if (change) change(o);
    return o;
  };
  struct Case {
    const char* what;
    UpdateOffer offer;
    OfferVerdict verdict;
  };
  const std::string huge_sha = digest_of("huge");
  const std::vector<Case> cases = {
      {"valid", offer(), OfferVerdict::ok},
      {"a signature byte changed", offer([](UpdateOffer& o) { o.signature[7] ^= 1; }), OfferVerdict::bad_signature},
      {"the digest changed", offer([](UpdateOffer& o) { o.sha[0] ^= 1; }), OfferVerdict::bad_signature},
      {"the size changed", offer([](UpdateOffer& o) { o.size += 1; }), OfferVerdict::bad_signature},
      {"signed by another key", offer([&](UpdateOffer& o) { o.signature = TestSigner().sign(sha, 5000); }),
       OfferVerdict::bad_signature},
      {"a signature above the modulus", offer([](UpdateOffer& o) { o.signature = std::string(256, '\xFF'); }),
       OfferVerdict::bad_signature},
      {"1 GiB, signed", offer([&](UpdateOffer& o) {
         // Signed with a matching digest, so only the size limit can refuse it.
         o.size = int64_t(1) << 30;
         o.sha = huge_sha;
         o.signature = signer.sign(huge_sha, uint32_t(o.size));
       }),
       OfferVerdict::too_large},
      {"the running version", offer([](UpdateOffer& o) { o.version = kRunningVersion; }), OfferVerdict::not_newer},
      {"another host", offer([](UpdateOffer& o) { o.url = "http://127.0.0.2:8000/vellox-new"; }),
       OfferVerdict::bad_url},
      {"not http", offer([](UpdateOffer& o) { o.url = "file:///tmp/vellox-new"; }), OfferVerdict::bad_url},
      {"a 255-byte signature", offer([](UpdateOffer& o) { o.signature.pop_back(); }), OfferVerdict::malformed},
      {"a 19-byte digest", offer([](UpdateOffer& o) { o.sha.pop_back(); }), OfferVerdict::malformed},
      {"size 0", offer([](UpdateOffer& o) { o.size = 0; }), OfferVerdict::malformed},
  };
  // Each case is judged against the test's key and kServer.
  for (const Case& c : cases) EXPECT_EQ(judge_offer(c.offer, signer.key, kServer), c.verdict) << c.what;

  // The maker's key does not take the test's signatures.
  EXPECT_EQ(judge_offer(offer(), maker_update_key(), kServer), OfferVerdict::bad_signature);
  // 256 bytes is a 2048-bit modulus.
  EXPECT_EQ(maker_update_key().modulus.size(), 256u);

  // The download: exactly the signed bytes.
  EXPECT_TRUE(download_matches(offer(), body));
  // Dropping the first byte changes both the size and the digest.
  EXPECT_FALSE(download_matches(offer(), body.substr(1)));
  std::string changed = body;
  changed[100] = 'q';
  EXPECT_FALSE(download_matches(offer(), changed));
}

TEST(UpdateOffer, ReplyKeysOfTheWrongTypeCountAsAbsent) {
  // Every key has a type the parser does not take.
  BencValue wrong = BencValue::make_dict();
  wrong.dict_set("info", BencValue::make_int(1));
  wrong.dict_set("infotype", BencValue::make_string(std::string_view("1")));
  wrong.dict_set("url", BencValue::make_int(2));
  wrong.dict_set("u.url", BencValue::make_int(3));
  wrong.dict_set("k", BencValue::make_list());
  wrong.dict_set("die", BencValue::make_string(std::string_view("1")));
  // The reply still parses as a dictionary; only the mistyped fields stay unset.
  const std::optional<UpdateReply> r = parse_update_reply(BencWriter::encode(wrong));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->info);
  EXPECT_EQ(r->infotype, 0);
  EXPECT_FALSE(r->url);
  EXPECT_FALSE(r->offer);
  EXPECT_FALSE(r->k);
  EXPECT_FALSE(r->die);

  BencValue good = BencValue::make_dict();
  good.dict_set("info", BencValue::make_string(std::string_view("Hello")));
  good.dict_set("infotype", BencValue::make_int(1));
  good.dict_set("url", BencValue::make_string(std::string_view("javascript:alert(1)")));
  good.dict_set("k", BencValue::make_string(std::string_view("abc")));
  good.dict_set("die", BencValue::make_int(1));
  const std::optional<UpdateReply> g = parse_update_reply(BencWriter::encode(good));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->info, "Hello");
  EXPECT_EQ(g->infotype, 1);
  EXPECT_FALSE(g->url) << "only web pages are opened";
  EXPECT_EQ(g->k, "abc");
  EXPECT_TRUE(g->die);

  // A top-level integer and a truncated dictionary both fail to parse.
  EXPECT_FALSE(parse_update_reply("i5e"));
  EXPECT_FALSE(parse_update_reply("d4:info"));
  // url_host lowercases the host and drops the user and the port; a scheme other than http or
  // https gives "".
  EXPECT_EQ(url_host("https://User@Example.ORG:443/x"), "example.org");
  EXPECT_EQ(url_host("ftp://example.org/"), "");
}

}  // namespace
}  // namespace vx
