#pragma once
// The program's own error numbers. The engine compares against these (the
// data check, for example, tells a missing file from a short read), so the
// platform layer maps every errno onto them and keeps the errno text apart.
namespace vx::err {
inline constexpr int ok = 0;
inline constexpr int file_not_found = 2;
inline constexpr int path_not_found = 3;
inline constexpr int access_denied = 5;
inline constexpr int invalid_data = 13;
inline constexpr int disk_full = 112;
inline constexpr int not_found = 1168;  // also a short read
inline constexpr int would_block = 10035;
inline constexpr int address_in_use = 10048;
inline constexpr int connection_closed = 10053;
inline constexpr int timed_out = 10060;
inline constexpr int connection_refused = 10061;
inline constexpr int host_not_found = 11001;
}  // namespace vx::err
