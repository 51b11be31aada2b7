#pragma once
// The update server's reply and its signed offer of a new program file. The
// offer is believed only when its RSA signature, made with the maker's key,
// covers its SHA-1 digest and size; a download is believed only when it has
// exactly that size and digest; nothing else is written or run.
//
// Threading: pure functions, any thread.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx {

inline constexpr uint32_t kRunningVersion = 0x02460166;
// A program file larger than this is no program of ours.
inline constexpr uint64_t kMaxUpdateSize = 256u << 20;

// An RSA public key: the modulus as big-endian bytes and the exponent.
struct UpdateKey {
  std::vector<uint8_t> modulus;
  uint32_t exponent = 65537;
};
// The maker's key, fixed in the program.
const UpdateKey& maker_update_key();

struct UpdateOffer {
  std::string url;
  int64_t size = 0;
  int64_t version = 0;
  std::string sha;        // 20 bytes
  std::string signature;  // 256 bytes
  std::optional<std::string> question;
};

struct UpdateReply {
  std::optional<std::string> info;
  int64_t infotype = 0;
  std::optional<std::string> url;  // only http:// and https:// pages
  std::optional<UpdateOffer> offer;
  std::optional<std::string> k;
  bool die = false;
};

// None when the body is not a bencoded dictionary. A key of the wrong type
// counts as absent.
std::optional<UpdateReply> parse_update_reply(std::string_view body);

// (signature ^ exponent) mod modulus, as 64 little-endian 32-bit words,
// holds ten copies of (the digest's five words, the size) in words 0-59.
bool offer_signature_valid(const UpdateKey& key, std::string_view sha, uint32_t size, std::string_view signature);

enum class OfferVerdict { ok, malformed, bad_signature, too_large, not_newer, bad_url };
// Whether the offer may be downloaded: well-formed, signed, of a sane size,
// newer than the running version, from http(s) on the update server's host.
OfferVerdict judge_offer(const UpdateOffer& offer, const UpdateKey& key, std::string_view server_url,
                         uint32_t running_version = kRunningVersion);

// The host of an http(s) URL, lower case; empty when it is none.
std::string url_host(std::string_view url);

// Whether the downloaded body is exactly what the offer signed.
bool download_matches(const UpdateOffer& offer, std::string_view body);

// The check's URL on `server` (ending in a slash or not).
std::string update_check_url(std::string_view server, int mode, int32_t declined_version, std::string_view k,
                             std::string_view language);

}  // namespace vx
