// settings.dat contents through the loader's parse-and-read and the derived
// values the apply step hands out. Any bytes must leave every derived value
// in its range, keep every setting's text form computable, and save to a
// file that reads back to the same settings.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/bencode.h"
#include "base/text_codec.h"
#include "config/settings.h"
#include "config/settings_file.h"
#include "config/settings_text.h"
#include "engine/apply_settings.h"

namespace {

using namespace vx;

void check(bool ok) {
  if (!ok) std::abort();
}

bool valid_port(uint32_t port) { return port >= 1 && port <= 65535; }

void check_derived(const Settings& s) {
  for (int sched = -1; sched <= 3; ++sched) {
    const AppliedSettings a = derive_settings(s, sched, std::nullopt);
    check(a.scheduler_state >= kSchedulerNormal && a.scheduler_state <= kSchedulerStopped);
    check(valid_port(a.listen.port));
    check(a.dht_port == 0 || a.dht_port == a.listen.port);
    check(a.dht_rate >= kDhtMinRate);
    check(a.network.proxy_type <= 4);
    check(valid_port(a.network.proxy_port));
    check(a.network.low_cpu <= 1);
    const EngineParams& e = a.engine;
    check(e.upload_slots >= 1 && e.upload_slots <= 10);
    check(e.conns_per_torrent >= 0 && e.conns_globally >= 0);
    check(e.outgoing_per_torrent >= 0 && e.outgoing_per_torrent <= e.conns_per_torrent);
    check(e.max_active_torrent >= 0 && e.max_active_downloads >= 0);
    check(a.scheduler_state != kSchedulerStopped || (e.max_active_torrent == 0 && e.max_active_downloads == 0));
    check(e.seed_ratio >= 0 && e.seed_time >= 0 && e.max_halfopen >= 0);
    check(e.seed_limit_after_goal >= -1 && e.seed_limit_after_goal <= static_cast<int32_t>(kMaxRateKib));
    check(e.scrape_interval == 0 || e.scrape_interval == kScrapeInterval);
    check(a.disk.sleep_ms >= 0 && a.disk.write_queue_kib >= -1);

    RateLimitInputs in;
    fill_rate_limit_inputs(s, sched, in);
    for (uint32_t rate : {in.sched_ul_rate, in.sched_dl_rate, in.max_ul_rate, in.max_dl_rate,
                          in.max_ul_rate_seed, in.ul_rate_download_thres}) {
      check(rate <= kMaxRateKib);
    }
  }
  const uint32_t period = gui_refresh_period_ms(s.general);
  check(period >= 500 && period <= 10000);
  for (int day = -1; day <= 7; ++day) {
    for (int hour = -1; hour <= 24; ++hour) {
      const int cell = scheduler_cell(s.general, day, hour);
      check(cell >= kSchedulerNormal && cell <= kSchedulerStopped);
    }
  }
}

// `loaded`: straight from a file, where a stored 0 of a zero-means-default
// row has become its default.
void check_rows(const Settings& s, bool loaded) {
  for (int block = 0; block < kSettingBlocks; ++block) {
    const std::span<const SettingRow> rows = setting_rows(block);
    for (size_t i = 0; i < rows.size(); ++i) {
      const int id = block * 65536 + static_cast<int>(i);
      const std::optional<std::u16string> text = setting_text(s, id, false);
      const SettingType t = rows[i].type();
      check(text.has_value() ==
            (t == SettingType::text || t == SettingType::int32 || t == SettingType::number ||
             t == SettingType::boolean));
      const int b = bool_setting(s, id);
      check(t == SettingType::boolean ? (b == 0 || b == 1) : b == -1);
      if (loaded && rows[i].zero_means_default) check(number_value(rows[i], s) != 0);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  Settings s;
  std::optional<BencValue> parsed = BencValue::parse_whole(bytes);
  read_settings(s, parsed && parsed->is_dict() ? &*parsed : nullptr);
  check_rows(s, true);
  check_derived(s);

  // What is saved reads back to the same settings and saves the same bytes.
  const std::string saved = encode_settings(s);
  const std::optional<BencValue> again = BencValue::parse_whole(saved);
  check(again.has_value() && again->is_dict());
  Settings back;
  read_settings(back, &*again);
  check(back == s);
  check(encode_settings(back) == saved);

  // The same bytes typed into a setting as text.
  if (size > 0) {
    const std::span<const SettingRow> rows = setting_rows(data[0] % kSettingBlocks);
    const int id = (data[0] % kSettingBlocks) * 65536 + static_cast<int>(data[size - 1] % rows.size());
    set_setting_text(s, id, decode_text(kCodePageAuto, bytes.substr(1)));
    check_rows(s, false);
    check_derived(s);
  }
  return 0;
}
