// The updater against Python's http.server on loopback and a key pair the
// test makes itself (handed in through the setup, never a setting): a valid
// signed offer is downloaded and installed over a copy of a program in a
// temporary folder, and the copy starts; a tampered signature, digest, size
// or URL changes nothing; "info", "url", "k" and "die" do what they say; no
// request at all without a server.
#include "app/updater.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "app_test_support.h"
#include "base/asker.h"
#include "base/bencode.h"
#include "base/sha1.h"
#include "platform/utf.h"
#include "support/loopback.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ChildProcess;
using test::TempFolder;

// Same signing scheme as in update_offer_test, but n and d are raw pointers freed by the
// destructor.
class Signer {
 public:
  Signer() {
    EVP_PKEY* pkey = EVP_RSA_gen(2048);
    BIGNUM* n = nullptr;
    EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &n);
    // d goes straight into d_; n passes through a local first.
    EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_D, &d_);
    n_ = n;
    EVP_PKEY_free(pkey);
    key.modulus.resize(size_t(BN_num_bytes(n_)));
    BN_bn2bin(n_, key.modulus.data());
  }
  ~Signer() {
    BN_free(n_);
    BN_free(d_);
  }
  // Digest as five little-endian words plus the size as a sixth, repeated to fill 240 bytes under
  // 16 zero bytes, raised to d mod n, and returned as 256 little-endian bytes.
  std::string sign(std::string_view sha, uint32_t size) const {
    uint8_t be[256] = {};
    uint32_t group[6];
    for (size_t i = 0; i < 5; ++i)
      group[i] = uint32_t(uint8_t(sha[4 * i])) | uint32_t(uint8_t(sha[4 * i + 1])) << 8 |
                 uint32_t(uint8_t(sha[4 * i + 2])) << 16 | uint32_t(uint8_t(sha[4 * i + 3])) << 24;
    group[5] = size;
    for (size_t w = 0; w < 60; ++w)
      for (size_t b = 0; b < 4; ++b) be[255 - (4 * w + b)] = uint8_t(group[w % 6] >> (8 * b));
    BIGNUM* m = BN_bin2bn(be, 256, nullptr);
    BIGNUM* s = BN_new();
    BN_CTX* ctx = BN_CTX_new();
    BN_mod_exp(s, m, d_, n_, ctx);
    uint8_t out[256];
    BN_bn2binpad(s, out, 256);
    BN_free(m);
    BN_free(s);
    BN_CTX_free(ctx);
    std::string le(256, '\0');
    for (size_t i = 0; i < 256; ++i) le[i] = char(out[255 - i]);
    return le;
  }
  UpdateKey key;

 private:
  BIGNUM* n_ = nullptr;
  BIGNUM* d_ = nullptr;
};

// Records every message shown and page opened, and answers every question with answer.
class FakeUser : public UpdateUser {
 public:
  void show(std::u16string_view text, int icon) override { shown.push_back({std::u16string(text), icon}); }
  int ask(std::u16string_view) override { return answer; }
  void open_page(const std::string& url) override { pages.push_back(url); }
  std::vector<std::pair<std::u16string, int>> shown;
  std::vector<std::string> pages;
  // Yes by default, so offers are installed unless a test sets answer_no.
  int answer = ask::answer_yes;
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class UpdaterTest : public ::testing::Test {
 protected:
  // Serves root_/www with Python's http.server on a free loopback port. -u unbuffers its output so
  // the first line arrives through the pipe, and that first line within 20s is taken as started.
  void SetUp() override {
    fs::create_directories(root_ / "www");
    fs::create_directories(root_ / "bin");
    port_ = test::free_loopback_port();
    server_.emplace(std::vector<std::string>{"/usr/bin/python3", "-u", "-m", "http.server", "--bind", "127.0.0.1",
                                             std::to_string(port_), "--directory", root_ / "www"});
    ASSERT_TRUE(server_->started());
    ASSERT_TRUE(server_->read_line(20s)) << "http.server did not start";
    url_ = "http://127.0.0.1:" + std::to_string(port_) + "/";
    // The program an update replaces, and the new one: it says it started.
    std::ofstream(root_ / "bin/vellox") << "#!/bin/sh\necho old\n";
    fs::permissions(root_ / "bin/vellox", fs::perms::owner_all);
    // The new program writes "started" and its arguments to root_/started, e.g. "--after-update"
    // gives "started --after-update\n", which shows it ran and with what.
    new_program_ = "#!/bin/sh\necho \"started $*\" > '" + std::string(root_ / "started") + "'\n";
    std::ofstream(root_ / "www/vellox-new") << new_program_;
  }

  // The updater fetches checkupdate.php, and http.server serves this file as written.
  void serve_reply(const BencValue& reply) { std::ofstream(root_ / "www/checkupdate.php") << BencWriter::encode(reply); }

  // A valid offer for new_program_: URL, size, the next version, the digest and a signature over
  // digest and size. change runs last, after signing.
  BencValue offer(const std::function<void(BencValue&)>& change = {}) {
    const Sha1Digest d = sha1_hash(new_program_);
    const std::string sha(reinterpret_cast<const char*>(d.bytes.data()), 20);
    BencValue r = BencValue::make_dict();
    r.dict_set("u.url", BencValue::make_string(std::string_view(url_ + "vellox-new")));
    r.dict_set("u.siz", BencValue::make_int(int64_t(new_program_.size())));
    r.dict_set("u.ver", BencValue::make_int(int64_t(kRunningVersion) + 1));
    r.dict_set("u.sha", BencValue::make_string(std::string_view(sha)));
    r.dict_set("u.sig", BencValue::make_string(std::string_view(signer_.sign(sha, uint32_t(new_program_.size())))));
    if (change) change(r);
    return r;
  }

  // One check to its end (bounded); the last step.
  UpdateStep run_check(FakeUser& user, GeneralSettings& g, int mode = 2) {
    // The test's key is given through the setup; start_arguments is what the installed program is
    // started with.
    UpdaterSetup setup;
    setup.key = signer_.key;
    setup.program = os::utf8_to_utf16(root_ / "bin/vellox");
    setup.start_arguments = {"--after-update"};
    Updater updater(std::move(setup));
    // After check accepts the URL, polls every 25ms for up to 400 rounds (10s) until a step other
    // than none comes or the updater is no longer busy.
    EXPECT_TRUE(updater.check(url_, mode, g));
    UpdateStep step = UpdateStep::none;
    for (int i = 0; i < 400 && step == UpdateStep::none && updater.busy(); ++i) {
      step = updater.poll(user, g);
      std::this_thread::sleep_for(25ms);
    }
    return step;
  }

  // One key for all tests, defined just below.
  static const Signer signer_;
  TempFolder root_;
  uint16_t port_ = 0;
  std::optional<ChildProcess> server_;
  std::string url_;
  std::string new_program_;
};

const Signer UpdaterTest::signer_;

TEST_F(UpdaterTest, ASignedOfferInstallsOverTheProgramAndTheNewOneStarts) {
  serve_reply(offer());
  FakeUser user;
  GeneralSettings g;
  // restart means the download was verified and installed.
  EXPECT_EQ(run_check(user, g), UpdateStep::restart);
  EXPECT_EQ(read_file(root_ / "bin/vellox"), new_program_);
  EXPECT_TRUE(user.shown.empty());
  // dw records the installed offer's version.
  EXPECT_EQ(g.dw, int32_t(kRunningVersion) + 1);
  // The new program runs on its own, so the test waits up to 200×25ms = 5s for its file.
  for (int i = 0; i < 200 && !fs::exists(root_ / "started"); ++i) std::this_thread::sleep_for(25ms);
  EXPECT_EQ(read_file(root_ / "started"), "started --after-update\n");
  // Nothing is left beside the program.
  size_t files = 0;
  // Only the program may remain in bin; a second regular file would mean a leftover download or
  // backup.
  for (const auto& e : fs::directory_iterator(root_ / "bin")) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
}

TEST_F(UpdaterTest, ATamperedOfferChangesNothing) {
  struct Case {
    const char* what;
    std::function<void(BencValue&)> change;
    std::function<void()> serve;  // changes what the server holds
  };
  const std::string other_port_url = "http://127.0.0.2:" + std::to_string(port_) + "/vellox-new";
  const std::vector<Case> cases = {
      {"signature", [](BencValue& r) {
         std::string sig = *r.find("u.sig")->as_string();
         sig[10] ^= 1;
         r.dict_set("u.sig", BencValue::make_string(std::string_view(sig)));
       }, {}},
      {"digest", [](BencValue& r) {
         std::string sha = *r.find("u.sha")->as_string();
         sha[0] ^= 1;
         r.dict_set("u.sha", BencValue::make_string(std::string_view(sha)));
       }, {}},
      {"size", [](BencValue& r) { r.dict_set("u.siz", BencValue::make_int(*r.find("u.siz")->as_int() + 1)); }, {}},
      {"URL on another host", [&](BencValue& r) {
         r.dict_set("u.url", BencValue::make_string(std::string_view(other_port_url)));
       }, {}},
      {"the file served differs from the signed one", {}, [&] {
         // "#!/bin/sh\necho evil\n" is 20 bytes, so the padding makes the file exactly as long as
         // new_program_; only the digest differs.
         std::ofstream(root_ / "www/vellox-new") << "#!/bin/sh\necho evil\n" + std::string(new_program_.size() - 20, '#');
       }},
      {"1 GiB", [](BencValue& r) { r.dict_set("u.siz", BencValue::make_int(int64_t(1) << 30)); }, {}},
      {"every key of the wrong type", [](BencValue& r) {
         // Replaces the whole reply, so no valid key is left at all.
         r = BencValue::make_dict();
         for (const char* key : {"u.url", "u.siz", "u.ver", "u.sha", "u.sig", "info", "url", "k"})
           r.dict_set(key, BencValue::make_list());
         r.dict_set("die", BencValue::make_string(std::string_view("1")));
       }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Rewrites the genuine program each round, undoing the previous case's serve.
    std::ofstream(root_ / "www/vellox-new") << new_program_;
    if (c.serve) c.serve();
    serve_reply(offer(c.change));
    FakeUser user;
    GeneralSettings g;
    EXPECT_EQ(run_check(user, g), UpdateStep::none);
    EXPECT_EQ(read_file(root_ / "bin/vellox"), "#!/bin/sh\necho old\n");
    EXPECT_FALSE(fs::exists(root_ / "started"));
    // Nothing from a refused reply is stored: dw stays 0 and k stays empty.
    EXPECT_EQ(g.dw, 0);
    EXPECT_TRUE(g.k.empty());
  }
}

TEST_F(UpdaterTest, InfoUrlKAndDieDoWhatTheySay) {
  BencValue r = BencValue::make_dict();
  r.dict_set("info", BencValue::make_string(std::string_view("Hello from the server")));
  r.dict_set("infotype", BencValue::make_int(1));
  r.dict_set("url", BencValue::make_string(std::string_view("http://127.0.0.1/news")));
  r.dict_set("k", BencValue::make_string(std::string_view("token-42")));
  r.dict_set("die", BencValue::make_int(1));
  serve_reply(r);
  FakeUser user;
  GeneralSettings g;
  // Mode 1 is used here; "die" makes the last step die.
  EXPECT_EQ(run_check(user, g, 1), UpdateStep::die);
  ASSERT_EQ(user.shown.size(), 1u);
  EXPECT_EQ(user.shown[0].first, u"Hello from the server");
  // infotype 1 is shown with the warning icon.
  EXPECT_EQ(user.shown[0].second, ask::icon_warning);
  EXPECT_EQ(user.pages, (std::vector<std::string>{"http://127.0.0.1/news"}));
  EXPECT_EQ(g.k, "token-42");

  // Declining an offer keeps its version, which the next check sends.
  serve_reply(offer([](BencValue& o) { o.dict_set("u.msg", BencValue::make_string(std::string_view("Install?"))); }));
  FakeUser declining;
  declining.answer = ask::answer_no;
  GeneralSettings g2;
  EXPECT_EQ(run_check(declining, g2), UpdateStep::none);
  // The declined version is still kept in dw.
  EXPECT_EQ(g2.dw, int32_t(kRunningVersion) + 1);
  EXPECT_EQ(read_file(root_ / "bin/vellox"), "#!/bin/sh\necho old\n");
  // The next check URL carries that version as qv, the mode as i and the language as l, in this
  // order.
  EXPECT_NE(update_check_url(url_, 2, g2.dw, "token-42", "de").find("&qv=" + std::to_string(g2.dw) + "&i=2&l=de"),
            std::string::npos);
}

TEST_F(UpdaterTest, WithoutAServerNothingIsAsked) {
  UpdaterSetup setup;
  setup.key = signer_.key;
  Updater updater(std::move(setup));
  GeneralSettings g;
  // An empty server URL is refused and nothing is started, so busy stays false.
  EXPECT_FALSE(updater.check("", 1, g));
  EXPECT_FALSE(updater.busy());
}

}  // namespace
}  // namespace vx
