/*
 * Reads the bencoded reply of the update server, checks a signed update offer against a built-in
 * public key, compares hosts, verifies downloaded bytes by size and SHA-1, and builds the query
 * URL. parse_update_reply produces an UpdateOffer. judge_offer checks its shape, its size and its
 * signature (via offer_signature_valid, which does raw modular exponentiation with OpenSSL
 * BIGNUM), then its version and its host (via url_host). download_matches checks the body that was
 * later fetched.
 */
#include "app/update_offer.h"

#include <openssl/bn.h>

#include <memory>

#include "base/bencode.h"
#include "base/sha1.h"

namespace vx {

namespace {

// Deleters that let unique_ptr free OpenSSL numbers and contexts on every early return.
struct BnFree {
  void operator()(BIGNUM* n) const { BN_free(n); }
};
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

const std::string* string_of(const BencValue& d, std::string_view key) {
  const BencValue* v = d.find(key);
  return v ? v->as_string() : nullptr;
}
const int64_t* int_of(const BencValue& d, std::string_view key) {
  const BencValue* v = d.find(key);
  return v ? v->as_int() : nullptr;
}

bool web_url(std::string_view url) {
  return url.starts_with("http://") || url.starts_with("https://");
}

std::string percent_encoded(std::string_view text) {
  // Keeps only the unreserved characters A–Z, a–z, 0–9, '-', '_', '.' and '~'. Every other byte
  // becomes %XX in uppercase hex, so a space becomes "%20" and the UTF-8 byte 0xC3 becomes "%C3".
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

// The maker's 2048-bit modulus (exponent 65537).
const UpdateKey& maker_update_key() {
  // Built once on first use. The loop turns the hex text, two digits at a time, into big-endian
  // bytes and stops before the terminating zero that sizeof counts. The nibble lambda reads only
  // digits and uppercase letters.
  static const UpdateKey key = [] {
    static constexpr char kModulusHex[] =
        "D3809FFB3AF852071DC6B44866EDA18A48AAD4E5669603020A72D09921655342"
        "5D258FB4AB3B98BFE026BFF9E6B0C8032D671EA3FED79AC7FAB5DC3271618762"
        "B6A9D015CF86F08B7CA468CD925E2498616ECCC2097F792F5A932F194FD3200C"
        "BFC6350FD4B270F8B08FFF2695EFCA31667AE06B0ED9041C54EFE91B3802CEE1"
        "25E8E9967D25C228D8E0B1DED003AF80078AE0F994BC2EDD7E0545FD0AF8DEAD"
        "60C4E6F4423CFA83386052D0AE270EC0876571258C1A54CEECE86C43A4880B4B"
        "14E4DCA519D28D9C8BDCF5C121E2C27AA3BA1D450D21580B517B3DF8C151D771"
        "98B1106663611A89D3303B1A12788353990126D20FA1A97CEF40D36D2B6949EF";
    UpdateKey k;
    for (size_t i = 0; i + 1 < sizeof kModulusHex; i += 2) {
      auto nibble = [](char c) { return uint8_t(c <= '9' ? c - '0' : c - 'A' + 10); };
      k.modulus.push_back(uint8_t(nibble(kModulusHex[i]) << 4 | nibble(kModulusHex[i + 1])));
    }
    return k;
  }();
  return key;
}

std::optional<UpdateReply> parse_update_reply(std::string_view body) {
  std::optional<BencValue> v = BencValue::parse_whole(body);
  // Only a body that parses completely as a dictionary is accepted. Missing or mistyped keys keep
  // the defaults of UpdateReply.
  if (!v || !v->is_dict()) return std::nullopt;
  UpdateReply r;
  if (const std::string* s = string_of(*v, "info")) r.info = *s;
  if (const int64_t* n = int_of(*v, "infotype")) r.infotype = *n;
  if (const std::string* s = string_of(*v, "url"); s && web_url(*s)) r.url = *s;
  if (const std::string* s = string_of(*v, "k")) r.k = *s;
  if (const int64_t* n = int_of(*v, "die")) r.die = *n != 0;
  // An offer exists only when "u.url" is present; its other fields are then optional.
  if (const std::string* u = string_of(*v, "u.url")) {
    UpdateOffer o;
    o.url = *u;
    if (const int64_t* n = int_of(*v, "u.siz")) o.size = *n;
    if (const int64_t* n = int_of(*v, "u.ver")) o.version = *n;
    if (const std::string* s = string_of(*v, "u.sha")) o.sha = *s;
    if (const std::string* s = string_of(*v, "u.sig")) o.signature = *s;
    if (const std::string* s = string_of(*v, "u.msg")) o.question = *s;
    r.offer = std::move(o);
  }
  return r;
}

bool offer_signature_valid(const UpdateKey& key, std::string_view sha, uint32_t size, std::string_view signature) {
  if (sha.size() != 20 || signature.size() != 256 || key.modulus.empty()) return false;
  // Little-endian on the wire; BIGNUM reads big-endian.
  uint8_t sig_be[256];
  for (size_t i = 0; i < 256; ++i) sig_be[i] = uint8_t(signature[255 - i]);
  Bn s(BN_bin2bn(sig_be, 256, nullptr));
  Bn n(BN_bin2bn(key.modulus.data(), int(key.modulus.size()), nullptr));
  Bn e(BN_new());
  Bn m(BN_new());
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  // BN_is_zero is checked before BN_mod_exp, which cannot divide by a zero modulus.
  if (!s || !n || !e || !m || !ctx || BN_is_zero(n.get()) || !BN_set_word(e.get(), key.exponent)) return false;
  if (BN_cmp(s.get(), n.get()) >= 0) return false;  // a signature is below the modulus
  if (!BN_mod_exp(m.get(), s.get(), e.get(), n.get(), ctx.get())) return false;
  uint8_t be[256] = {};
  if (BN_num_bytes(m.get()) > 256 || BN_bn2binpad(m.get(), be, 256) != 256) return false;
  // word(0) is made of the four lowest bytes of the 256-byte big-endian result, read
  // little-endian. word(i) moves 4 × i bytes up from there.
  auto word = [&](size_t i) {  // little-endian word i of the 2048-bit value
    const size_t at = 255 - 4 * i;
    return uint32_t(be[at]) | uint32_t(be[at - 1]) << 8 | uint32_t(be[at - 2]) << 16 | uint32_t(be[at - 3]) << 24;
  };
  uint32_t group[6];
  for (size_t i = 0; i < 5; ++i)
    group[i] = uint32_t(uint8_t(sha[4 * i])) | uint32_t(uint8_t(sha[4 * i + 1])) << 8 |
               uint32_t(uint8_t(sha[4 * i + 2])) << 16 | uint32_t(uint8_t(sha[4 * i + 3])) << 24;
  group[5] = size;
  // The 24-byte group of five SHA-1 words and the size must repeat ten times, so words 0 to 59
  // (the low 240 bytes of the result) are compared. For example, word 6 must equal the first four
  // SHA-1 bytes.
  for (size_t i = 0; i < 60; ++i)
    if (word(i) != group[i % 6]) return false;
  return true;
}

std::string url_host(std::string_view url) {
  size_t start;
  if (url.starts_with("http://"))
    start = 7;
  else if (url.starts_with("https://"))
    start = 8;
  else
    return {};
  std::string_view rest = url.substr(start);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // The path is cut off first, so only an '@' inside the authority removes userinfo.
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest.front() == '[') {
    // A bracketed IPv6 host keeps its brackets. Without a closing ']', npos + 1 wraps to 0 and the
    // host is empty.
    rest = rest.substr(0, rest.find(']') + 1);
  } else if (const size_t colon = rest.find(':'); colon != std::string_view::npos) {
    rest = rest.substr(0, colon);
  }
  std::string host(rest);
  for (char& c : host)
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  return host;
}

OfferVerdict judge_offer(const UpdateOffer& offer, const UpdateKey& key, std::string_view server_url,
                         uint32_t running_version) {
  // The checks run in a fixed order, so an offer gets the first verdict that applies. The size is
  // range-checked before it is narrowed to 32 bits for the signature check.
  if (offer.sha.size() != 20 || offer.signature.size() != 256 || offer.size <= 0) return OfferVerdict::malformed;
  if (uint64_t(offer.size) > kMaxUpdateSize) return OfferVerdict::too_large;
  if (!offer_signature_valid(key, offer.sha, uint32_t(offer.size), offer.signature)) return OfferVerdict::bad_signature;
  if (offer.version <= int64_t(running_version)) return OfferVerdict::not_newer;
  const std::string host = url_host(offer.url);
  // An empty host is refused even if the server URL also has none. The download must come from the
  // same host as the server.
  if (host.empty() || host != url_host(server_url)) return OfferVerdict::bad_url;
  return OfferVerdict::ok;
}

bool download_matches(const UpdateOffer& offer, std::string_view body) {
  if (offer.size <= 0 || body.size() != uint64_t(offer.size) || offer.sha.size() != 20) return false;
  const Sha1Digest d = sha1_hash(body);
  // Compares the raw 20 digest bytes with the signed sha, after an exact length match.
  return std::string_view(reinterpret_cast<const char*>(d.bytes.data()), 20) == offer.sha;
}

std::string update_check_url(std::string_view server, int mode, int32_t declined_version, std::string_view k,
                             std::string_view language) {
  std::string url(server);
  while (!url.empty() && url.back() == '/') url.pop_back();
  // ts is the build's date and time from __DATE__ and __TIME__. The language is cut to 30 bytes
  // before encoding, and c and w are always sent as an empty value and 0.
  url += "/checkupdate.php?ts=" + percent_encoded(__DATE__ " " __TIME__) + "&v=" + std::to_string(kRunningVersion) +
         "&qv=" + std::to_string(declined_version) + "&i=" + std::to_string(mode) + "&l=" +
         percent_encoded(language.substr(0, 30)) + "&c=&w=0&k=" + percent_encoded(k);
  return url;
}

}  // namespace vx
