// The update server's reply: any bytes parse or are refused; a parsed
// reply's page is always a web page, and judging its offer against the
// program's key never accepts a forged one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/update_offer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::optional<vx::UpdateReply> reply = vx::parse_update_reply(bytes);
  if (!reply) return 0;
  if (reply->url && !reply->url->starts_with("http://") && !reply->url->starts_with("https://")) std::abort();
  if (reply->offer &&
      vx::judge_offer(*reply->offer, vx::maker_update_key(), "http://127.0.0.1/") == vx::OfferVerdict::ok)
    std::abort();  // nobody holds the private half of the program's key
  return 0;
}
