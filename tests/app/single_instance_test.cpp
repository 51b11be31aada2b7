/*
 * Tests what lets a second start pass its torrent and folder to an instance that is already
 * running. This covers the hand-off payload (two UTF-16LE strings, each ended by a zero unit) and
 * its decoding, and the request frame of tag, length and payload. It also covers the
 * InstanceReceiver, which serves a local socket channel and passes hand-offs and other tagged
 * requests to callbacks, and instance_channel, which picks the socket's path. Receiver tests send
 * with find_running_instance_and_hand_off or send_instance_request and read the results through an
 * Inbox, whose list is guarded by a mutex because its callback may run on the receiver's thread.
 */
#include "app/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "app_test_support.h"
#include "platform/error_codes.h"
#include "platform/local_socket.h"
#include "platform/utf.h"
#include "support/text.h"

// Cases list only the fields that matter to them.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vx {
namespace {

namespace fs = std::filesystem;
using test::EnvOverride;
using test::TempFolder;

using test::wide;

using Bytes = std::vector<uint8_t>;

// Worked example: torrent "a" with directory "/d" encodes as 'a',0, then the zero unit 0,0, then
// '/',0,'d',0 and another 0,0, ten bytes in all. An absent torrent yields no bytes even when a
// directory is given.
TEST(HandOffPayload, Encoding) {
  struct Case {
    std::optional<std::u16string> torrent;
    std::optional<std::u16string> directory;
    Bytes bytes;
  } cases[] = {
      {std::nullopt, std::nullopt, {}},
      // A folder without a torrent adds nothing, so nothing is sent.
      {std::nullopt, u"/dl", {}},
      {u"a", std::nullopt, {'a', 0, 0, 0}},
      {u"", std::nullopt, {0, 0}},
      {u"a", u"/d", {'a', 0, 0, 0, '/', 0, 'd', 0, 0, 0}},
      // UTF-16 little-endian, a pair for characters beyond the BMP.
      {u"\u00e9\U0001F600", std::nullopt, {0xE9, 0, 0x3D, 0xD8, 0x00, 0xDE, 0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(encode_hand_off(c.torrent, c.directory), c.bytes);
}

TEST(HandOffPayload, DecodingFollowsTheReceiverRules) {
  // One unit over the largest accepted size and ending in a zero unit, so only its size can make
  // it fail.
  Bytes big(max_hand_off_payload + 2, 'x');
  big[big.size() - 1] = 0;
  big[big.size() - 2] = 0;
  Bytes largest(max_hand_off_payload, 'y');
  largest[largest.size() - 1] = 0;
  largest[largest.size() - 2] = 0;
  struct Case {
    Bytes payload;
    std::optional<std::u16string> torrent;
    std::optional<std::u16string> directory;
  } cases[] = {
      {{}, std::nullopt, std::nullopt},
      {{'a', 0, 0, 0}, u"a", std::nullopt},
      {{'a', 0, 0, 0, '/', 0, 'd', 0, 0, 0}, u"a", u"/d"},
      // The last whole unit must be zero; an odd byte at the end is ignored.
      {{'a', 0, 'b', 0}, std::nullopt, std::nullopt},
      {{'a', 0, 0, 0, 7}, u"a", std::nullopt},
      {{'a'}, std::nullopt, std::nullopt},
      // An empty second string is no folder, an empty first one no torrent.
      {{'a', 0, 0, 0, 0, 0}, u"a", std::nullopt},
      {{0, 0, 'd', 0, 0, 0}, std::nullopt, u"d"},
      // Anything after the second string is ignored.
      {{'a', 0, 0, 0, 'd', 0, 0, 0, 'z', 0, 0, 0}, u"a", u"d"},
      {big, std::nullopt, std::nullopt},
      {largest, std::u16string(max_hand_off_payload / 2 - 1, u'\u7979'), std::nullopt},
  };
  for (const Case& c : cases) {
    HandOff got = decode_hand_off(c.payload);
    EXPECT_EQ(got.torrent, c.torrent) << c.payload.size();
    EXPECT_EQ(got.directory, c.directory) << c.payload.size();
  }
  // A round trip with a surrogate pair and a space shows that the decoder accepts what the encoder
  // writes.
  HandOff round = decode_hand_off(encode_hand_off(u"/t/\U0001F600.torrent", u"/d l"));
  EXPECT_EQ(round.torrent, u"/t/\U0001F600.torrent");
  EXPECT_EQ(round.directory, u"/d l");
}

// Both 32-bit fields are little-endian, as 0x564422AA becoming AA 22 44 56 shows. A 3-byte payload
// gets the length bytes 3,0,0,0 and follows them directly; an empty payload leaves only the 8-byte
// header.
TEST(HandOffPayload, RequestFrameIsTagLengthPayload) {
  Bytes payload{1, 2, 3};
  EXPECT_EQ(encode_instance_request(hand_off_tag, payload),
            (Bytes{0x0E, 0xF0, 0xAD, 0xDE, 3, 0, 0, 0, 1, 2, 3}));
  EXPECT_EQ(encode_instance_request(0x564422AA, {}), (Bytes{0xAA, 0x22, 0x44, 0x56, 0, 0, 0, 0}));
}

// Hand-offs seen by a receiver, for checking from the test thread.
struct Inbox {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<HandOff> items;

  // Stores each hand-off under the mutex that size() and at() also take.
  InstanceReceiver::HandOffCallback callback() {
    return [this](HandOff h) {
      std::lock_guard lock(mutex);
      items.push_back(std::move(h));
      changed.notify_all();
    };
  }
  size_t size() {
    std::lock_guard lock(mutex);
    return items.size();
  }
  // Returns a copy, so the caller never holds a reference while the receiver may still append.
  // at() throws std::out_of_range for an index past the end.
  HandOff at(size_t i) {
    std::lock_guard lock(mutex);
    return items.at(i);
  }
};

StartupOptions hand_off_options(std::optional<std::u16string> torrent,
                                std::optional<std::u16string> directory = std::nullopt) {
  StartupOptions o;
  o.torrent = std::move(torrent);
  o.directory = std::move(directory);
  return o;
}

// Leaves a socket file behind with nobody listening, as a killed instance
// does.
void make_stale_socket(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path and its terminating zero must fit in sun_path, hence size() + 1 bytes are copied.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
  ASSERT_TRUE(fs::is_socket(path));
}

TEST(InstanceReceiver, DeliversHandOffsAndAnswers) {
  TempFolder dir;
  std::u16string channel = wide(dir / "chan");
  Inbox inbox;
  InstanceReceiver receiver;
  ASSERT_EQ(receiver.start(channel, inbox.callback()), err::ok);

  // Each call returns true once the receiver has taken the request, and the hand-offs arrive in
  // the order they were sent.
  EXPECT_TRUE(find_running_instance_and_hand_off(channel, hand_off_options(u"/t/a b.torrent", u"/dl")));
  // A folder without a torrent encodes to an empty payload, yet it still reaches the callback, as
  // an item with neither field set.
  EXPECT_TRUE(find_running_instance_and_hand_off(channel, hand_off_options(std::nullopt, u"/dl")));
  // A URL is passed through unchanged as the torrent text.
  EXPECT_TRUE(find_running_instance_and_hand_off(channel, hand_off_options(u"http://h/x?y=1")));
  // The count is read without waiting, which relies on each delivery having happened by the time
  // its call returned.
  ASSERT_EQ(inbox.size(), 3u);
  EXPECT_EQ(inbox.at(0).torrent, u"/t/a b.torrent");
  EXPECT_EQ(inbox.at(0).directory, u"/dl");
  EXPECT_FALSE(inbox.at(1).torrent);
  EXPECT_FALSE(inbox.at(1).directory);
  EXPECT_EQ(inbox.at(2).torrent, u"http://h/x?y=1");
  EXPECT_FALSE(inbox.at(2).directory);

  // stop() removes the socket file, after which a hand-off finds no instance and returns false.
  receiver.stop();
  EXPECT_FALSE(fs::exists(dir / "chan"));
  EXPECT_FALSE(find_running_instance_and_hand_off(channel, hand_off_options(u"t")));
}

TEST(InstanceReceiver, StopWakesTheIdleReceiverWithoutServingItsOwnWakeUp) {
  TempFolder dir;
  std::u16string channel = wide(dir / "chan");
  Inbox inbox;
  std::atomic<int> requests{0};
  InstanceReceiver receiver;
  ASSERT_EQ(receiver.start(channel, inbox.callback(),
                           [&](uint32_t, std::span<const uint8_t>) -> std::optional<std::vector<uint8_t>> {
                             ++requests;
                             return std::nullopt;
                           }),
            err::ok);
  // Served, the wake-up connection would hold stop() for the request's
  // whole time-out waiting for a header that never comes.
  const auto start = std::chrono::steady_clock::now();
  receiver.stop();
  // Well under the request time-out, so stop() did not wait on its own wake-up connection.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(instance_request_timeout_ms / 2));
  EXPECT_EQ(inbox.size(), 0u);
  EXPECT_EQ(requests.load(), 0);
  // The wake-up is not counted as a refused peer either.
  EXPECT_EQ(receiver.refused_peers(), 0u);
  EXPECT_FALSE(fs::exists(dir / "chan"));
  // And it starts again on the same channel.
  ASSERT_EQ(receiver.start(channel, inbox.callback()), err::ok);
  EXPECT_TRUE(find_running_instance_and_hand_off(channel, hand_off_options(u"/t/x.torrent")));
  EXPECT_EQ(inbox.size(), 1u);
  receiver.stop();
}

TEST(InstanceReceiver, StaleSocketIsNoInstanceAndIsReplaced) {
  TempFolder dir;
  std::string path = dir / "chan";
  make_stale_socket(path);
  std::u16string channel = wide(path);
  // A socket file that nobody listens on gives connection_refused, which marks it as stale rather
  // than a running instance.
  InstanceAnswer answer = send_instance_request(channel, hand_off_tag, {}, 1);
  EXPECT_EQ(answer.error, err::connection_refused);

  Inbox inbox;
  InstanceReceiver receiver;
  // start() replaces the stale file at the same path.
  ASSERT_EQ(receiver.start(channel, inbox.callback()), err::ok);
  EXPECT_TRUE(find_running_instance_and_hand_off(channel, hand_off_options(u"t")));
  EXPECT_EQ(inbox.size(), 1u);
  // No temporary names are left beside the channel.
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) entries += e.exists() ? 1 : 0;
  EXPECT_EQ(entries, 1u);
}

TEST(InstanceReceiver, MissingSocketOrForeignFileIsNoInstance) {
  TempFolder dir;
  // No file at the path reports file_not_found.
  EXPECT_EQ(send_instance_request(wide(dir / "none"), hand_off_tag, {}, 1).error,
            err::file_not_found);
  std::ofstream(dir / "plain") << "x";
  InstanceReceiver receiver;
  Inbox inbox;
  // A file that is not a socket is never removed to make room.
  EXPECT_NE(receiver.start(wide(dir / "plain"), inbox.callback()), err::ok);
  EXPECT_TRUE(fs::is_regular_file(dir / "plain"));
}

TEST(InstanceReceiver, LiveChannelIsNotTakenOver) {
  TempFolder dir;
  std::u16string channel = wide(dir / "chan");
  Inbox first_inbox;
  Inbox second_inbox;
  InstanceReceiver first;
  InstanceReceiver second;
  ASSERT_EQ(first.start(channel, first_inbox.callback()), err::ok);
  // While the first receiver listens, a second start on the same path fails with
  // local_address_in_use, and the channel keeps serving the first.
  EXPECT_EQ(second.start(channel, second_inbox.callback()), os::local_address_in_use);
  EXPECT_TRUE(find_running_instance_and_hand_off(channel, hand_off_options(u"t")));
  EXPECT_EQ(first_inbox.size(), 1u);
  // The refused one must not remove the channel on its way out.
  second.stop();
  EXPECT_TRUE(fs::is_socket(dir / "chan"));
  first.stop();
  // Once the first has stopped and removed the file, the path is free for the second.
  EXPECT_EQ(second.start(channel, second_inbox.callback()), err::ok);
  EXPECT_TRUE(find_running_instance_and_hand_off(channel, hand_off_options(u"u")));
  EXPECT_EQ(second_inbox.size(), 1u);
}

TEST(InstanceReceiver, BadRequestsGetNoAnswerAndServiceGoesOn) {
  TempFolder dir;
  std::u16string channel = wide(dir / "chan");
  Inbox inbox;
  InstanceReceiver receiver;
  ASSERT_EQ(receiver.start(channel, inbox.callback()), err::ok);

  struct Case {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"length above the bound",
       {0x0E, 0xF0, 0xAD, 0xDE, 0x01, 0x00, 0x01, 0x00}},  // 65537 bytes announced
      {"payload cut short", {0x0E, 0xF0, 0xAD, 0xDE, 10, 0, 0, 0, 'a', 0}},
      {"header cut short", {0x0E, 0xF0}},
      {"unknown tag", {1, 2, 3, 4, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    int error = 0;
    // Each case opens a fresh connection, since the receiver closes every bad one.
    os::LocalSocket sock = os::LocalSocket::connect(channel, 2000, &error);
    ASSERT_TRUE(sock.valid()) << c.what;
    ASSERT_EQ(sock.send_all(c.bytes, 2000), err::ok) << c.what;
    shutdown(sock.fd(), SHUT_WR);  // the sender has nothing more to say
    uint8_t answer = 0;
    // The receiver closes without writing a byte, so the one-byte read ends with connection_closed
    // within 5 s.
    EXPECT_EQ(sock.recv_exact({&answer, 1}, 5000), err::connection_closed) << c.what;
  }
  EXPECT_EQ(inbox.size(), 0u);
  // A good hand-off after the bad ones shows the receiver is still serving.
  EXPECT_TRUE(find_running_instance_and_hand_off(channel, hand_off_options(u"t")));
  EXPECT_EQ(inbox.size(), 1u);
}

// Requests with a tag other than the hand-off tag reach the second callback with their payload.
// Returned bytes become the answer, and std::nullopt closes the connection unanswered, which the
// sender sees as connection_closed.
TEST(InstanceReceiver, OtherTagsGoToTheRequestCallback) {
  TempFolder dir;
  std::u16string channel = wide(dir / "chan");
  InstanceReceiver receiver;
  std::vector<std::pair<uint32_t, Bytes>> seen;
  std::mutex mutex;
  ASSERT_EQ(receiver.start(
                channel, [](HandOff) {},
                [&](uint32_t tag, std::span<const uint8_t> payload) -> std::optional<Bytes> {
                  // The callback and the checks below take the same mutex, since the test thread
                  // reads seen after the sends.
                  std::lock_guard lock(mutex);
                  seen.emplace_back(tag, Bytes(payload.begin(), payload.end()));
                  if (tag != 0x564422AA) return std::nullopt;
                  return Bytes{0xF7, 0xFF, 0xFF, 0xFF};
                }),
            err::ok);
  // A 564-byte payload shows that larger records arrive intact.
  Bytes record(564, 0);
  record[0] = 4;
  InstanceAnswer answer = send_instance_request(channel, 0x564422AA, record, 4);
  EXPECT_EQ(answer.error, err::ok);
  EXPECT_EQ(answer.bytes, (Bytes{0xF7, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(send_instance_request(channel, 0x12345678, {}, 4).error, err::connection_closed);
  std::lock_guard lock(mutex);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, 0x564422AAu);
  EXPECT_EQ(seen[0].second, record);
  EXPECT_EQ(seen[1].first, 0x12345678u);
}

// Four 40-letter folders add 164 characters to the temporary path, pushing the full socket path
// past sun_path, as the assertion checks. The receiver still creates, serves and removes the
// socket at that exact path.
TEST(InstanceReceiver, WorksOnPathsLongerThanASocketAddress) {
  TempFolder dir;
  std::string deep = dir.path();
  for (int i = 0; i < 4; ++i) deep += "/" + std::string(40, char('a' + i));
  fs::create_directories(deep);
  std::string path = deep + "/Vellox4823DF041B09";
  ASSERT_GT(path.size(), sizeof(sockaddr_un{}.sun_path));
  Inbox inbox;
  InstanceReceiver receiver;
  ASSERT_EQ(receiver.start(wide(path), inbox.callback()), err::ok);
  EXPECT_TRUE(fs::is_socket(path));
  EXPECT_TRUE(find_running_instance_and_hand_off(wide(path), hand_off_options(u"t")));
  EXPECT_EQ(inbox.size(), 1u);
  receiver.stop();
  EXPECT_FALSE(fs::exists(path));
}

TEST(InstanceReceiver, PeerOfAnotherUserIsRefused) {
  // Switching the child to another user needs root; otherwise the test is skipped.
  if (getuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  TempFolder dir;
  // The other user must be able to reach the socket for the uid check to be
  // what stops it.
  fs::permissions(dir.path(), fs::perms::all);
  std::string path = dir / "chan";

  // Fork before the receiver's thread exists; the child waits for a go.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(go[1]);
    // Exit codes 10 and 11 mark setup failures, kept apart from the 0, 1 and 2 that report the
    // request's outcome.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    char c;
    if (read(go[0], &c, 1) != 1) _exit(11);
    InstanceAnswer a =
        send_instance_request(wide(path), hand_off_tag, encode_hand_off(u"evil", std::nullopt), 1, 3000);
    // 0: the connection was taken and closed without an answer.
    _exit(a.error == err::connection_closed ? 0 : a.error == err::ok ? 1 : 2);
  }
  close(go[0]);
  Inbox inbox;
  InstanceReceiver receiver;
  ASSERT_EQ(receiver.start(wide(path), inbox.callback()), err::ok);
  // The socket file itself is opened too, so the other user's connect succeeds and only the
  // receiver's check of the peer's uid can turn it away.
  fs::permissions(path, fs::perms::all);
  ASSERT_EQ(write(go[1], "g", 1), 1);
  close(go[1]);
  int status = -1;
  // Polls up to 1000 times at 10 ms, about 10 s, without blocking in waitpid.
  for (int i = 0; i < 1000; ++i) {
    if (waitpid(child, &status, WNOHANG) == child) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Exactly one refusal is counted, and nothing reached the inbox.
  EXPECT_EQ(receiver.refused_peers(), 1u);
  EXPECT_EQ(inbox.size(), 0u);
  // Our own user is still served.
  EXPECT_TRUE(find_running_instance_and_hand_off(wide(path), hand_off_options(u"t")));
}

// With own_folder set, the channel lives in the settings folder's run folder even though a private
// XDG_RUNTIME_DIR is available.
TEST(InstanceChannel, OwnSettingsFolderGetsItsOwnPrivateRunFolder) {
  TempFolder runtime;
  fs::permissions(runtime.path(), fs::perms::owner_all);
  EnvOverride xdg("XDG_RUNTIME_DIR", runtime.path());
  TempFolder settings;
  fs::create_directory(settings / "run");
  // Mode 0751: the group may read and search the folder and others may search it. The call is
  // expected to tighten this to 0700.
  fs::permissions(settings / "run", fs::perms::owner_all | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_exec);
  SettingsFolder own{.path = settings.wide() + u"/", .own_folder = true};
  InstanceChannel c = instance_channel(own);
  ASSERT_EQ(c.error, err::ok);
  EXPECT_EQ(c.path, settings.wide() + u"/run/Vellox4823DF041B09");
  // A run folder left too open is tightened.
  EXPECT_EQ(fs::status(settings / "run").permissions() & fs::perms::all, fs::perms::owner_all);
}

// For an ordinary settings folder, XDG_RUNTIME_DIR is used only when it is set, absolute, existing
// and exactly owner-only. One extra bit for others, an unset or relative value, or a missing
// folder each fall back to the run folder inside the settings folder.
TEST(InstanceChannel, RuntimeFolderIsUsedOnlyWhenPrivate) {
  TempFolder runtime;
  TempFolder settings;
  SettingsFolder usual{.path = settings.wide() + u"/"};
  struct Case {
    std::optional<std::string> value;
    fs::perms perms;
    bool use_runtime;
  } cases[] = {
      {runtime.path(), fs::perms::owner_all, true},
      {runtime.path(), fs::perms::owner_all | fs::perms::others_exec, false},
      {std::nullopt, fs::perms::owner_all, false},
      {"relative/run", fs::perms::owner_all, false},
      {runtime / "missing", fs::perms::owner_all, false},
  };
  for (const Case& c : cases) {
    // The mode is set anew for every case, since the second case loosens it.
    fs::permissions(runtime.path(), c.perms);
    EnvOverride xdg("XDG_RUNTIME_DIR", c.value);
    InstanceChannel channel = instance_channel(usual);
    ASSERT_EQ(channel.error, err::ok);
    EXPECT_EQ(channel.path, c.use_runtime ? runtime.wide() + u"/Vellox4823DF041B09"
                                          : settings.wide() + u"/run/Vellox4823DF041B09")
        << c.value.value_or("(unset)");
  }
}

TEST(InstanceChannel, RunFolderThatIsALinkIsRefused) {
  TempFolder settings;
  TempFolder elsewhere;
  // The run folder is a link to another folder. With XDG_RUNTIME_DIR unset, instance_channel would
  // have to use it, and reports an error instead.
  fs::create_directory_symlink(elsewhere.path(), settings / "run");
  EnvOverride xdg("XDG_RUNTIME_DIR", std::nullopt);
  InstanceChannel c = instance_channel(SettingsFolder{.path = settings.wide() + u"/"});
  EXPECT_NE(c.error, err::ok);
}

}  // namespace
}  // namespace vx
