// The control request's record: any bytes decode only at exactly 564 bytes,
// with every text inside its slot; a decoded record encodes and decodes to
// itself, and running it against a fake client never writes a file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

#include "app/control_request.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

class FakeTarget : public vx::ControlTarget {
 public:
  void exit_program() override {}
  uint32_t add_torrent(const std::u16string& path, const std::u16string&) override { return path.empty() ? 0 : 7; }
  bool torrent_operation(uint32_t handle, int) override { return handle == 7; }
  std::string list_torrents() override { return "7|x\n"; }
  std::optional<std::u16string> setting_text(const std::string& name) override {
    if (name.empty()) return std::nullopt;
    return u"1";
  }
  bool set_setting(const std::string& name, const std::u16string&) override { return !name.empty(); }
  void apply_settings() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::optional<vx::ControlRecord> r = vx::decode_control_record({data, size});
  check(r.has_value() == (size == vx::kControlRecordSize));
  if (!r) return 0;
  check(r->output_file.size() < vx::kControlOutputSize + 1);
  check(r->name.size() <= vx::kControlTextSize && r->value.size() <= vx::kControlTextSize);
  // A slot filled to its end without a zero is cut by one byte when encoded.
  vx::ControlRecord fitted = *r;
  if (fitted.output_file.size() >= vx::kControlOutputSize) fitted.output_file.pop_back();
  if (fitted.name.size() >= vx::kControlTextSize) fitted.name.pop_back();
  if (fitted.value.size() >= vx::kControlTextSize) fitted.value.pop_back();
  const std::vector<uint8_t> bytes = vx::encode_control_record(fitted);
  check(bytes.size() == vx::kControlRecordSize);
  std::optional<vx::ControlRecord> back = vx::decode_control_record(bytes);
  check(back && back->command == fitted.command && back->operation == fitted.operation &&
        back->handle == fitted.handle && back->output_file == fitted.output_file && back->name == fitted.name &&
        back->value == fitted.value);
  // Commands 4 and 5 would write the named file: the fuzzer names none.
  fitted.output_file.clear();
  FakeTarget target;
  const int32_t result = vx::run_control_request(fitted, target);
  if (fitted.command == 4) check(result == vx::kControlFileError);
  if (fitted.command < 1 || fitted.command > 7) check(result == vx::kControlUnknown);
  return 0;
}
