#pragma once
// "vellox --control COMMAND ...": sends one control request to the
// instance running with the same settings folder and prints its answer.
//
//   list                      one line per torrent (handle|hash|size|...)
//   add FILE [DIR]            adds a .torrent; prints its handle
//   start|stop|pause|remove HANDLE
//   get SETTING               prints the setting's text
//   set SETTING VALUE
//   apply                     applies the settings to the engine
//   exit                      ends the instance
//
// Exit status: 0 on success, 1 when the instance refused or is not
// running, 2 for a command line it does not understand.
#include <cstdio>
#include <string>

namespace vx {

std::string control_usage();
int control_main(int argc, char** argv, std::FILE* out, std::FILE* err);

}  // namespace vx
